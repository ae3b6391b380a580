// The one table of importable files: which extensions become notes or sheets and how their
// bytes become a body. Note import and the files area's conversion both read it. Pure.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::importers {

inline constexpr std::string_view kUnsupportedImport = "unsupported file type (use .md .txt .docx .csv .xlsx)";

enum class ImportConverter { Text, Docx, Csv, Xlsx };

struct ImportableType {
    std::string_view extension;  // lower-case, with the dot
    bool sheet;                  // a sheet body (CSV text), else a Markdown note body
    ImportConverter converter;
};

// The part of the name from the last "." after the last "/", lower-cased; "" when none.
std::string fileExtension(std::string_view name);

// The table's row for the file name's extension, or null when it is not importable.
const ImportableType* importableType(std::string_view filename);

// The body of the file: text as it is, DOCX as Markdown, CSV normalised, the first XLSX sheet as
// CSV. Errors are the converter's own messages.
Result<std::string> convertImport(const ImportableType& type, std::string_view bytes);

// The first usable line of a text: trimmed, one leading "#" removed, skipping empty lines,
// table rows ("|") and list items or dividers ("-"). "" when none.
std::string firstHeadingOrLine(std::string_view text);

// A note title from the converted text (empty for sheets) and the file name: the text's first
// usable line, else the name without its extension, else "Imported note"; cut to at most 200
// bytes at a UTF-8 character boundary.
std::string importTitle(std::string_view filename, std::string_view text);

}  // namespace qv::importers
