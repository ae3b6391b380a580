// Word documents (DOCX) to Markdown for note bodies: the main document text only, with
// headings, bold and italic, links, numbered and bulleted lists (set on the paragraph or through
// its style in styles.xml; numbering.xml decides which), tables, and line breaks and tabs inside
// runs. Images, comments, headers, footers, footnotes and all other formatting are left out.
// Pure; any thread.
//
// Errors reach the user: "not a .docx file (missing word/document.xml)" for bytes that are no
// archive or lack the part, the archive reader's message for a part it cannot read, and
// "parse document.xml: …" for XML that does not parse.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::importers {

inline constexpr std::string_view kNotDocx = "not a .docx file (missing word/document.xml)";
inline constexpr std::string_view kEmptyDocument = "(empty document)";

Result<std::string> DocxToMarkdown(std::string_view bytes);

}  // namespace qv::importers
