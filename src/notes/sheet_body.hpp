// Sheet bodies: the one text form of a spreadsheet note or file. "xlsx:b64:" followed by the
// standard base64 of an XLSX workbook, or otherwise CSV text. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::notes {

inline constexpr std::string_view kSheetXLSXPrefix = "xlsx:b64:";

// The bytes a sheet body stands for: the workbook of an XLSX body, whose payload must be valid
// standard base64 (line breaks inside it are skipped; any other character outside the alphabet,
// or wrong padding, fails), or a CSV body's own bytes. None when the payload does not decode.
std::optional<std::string> DecodeSheetBody(std::string_view body);

}  // namespace qv::notes
