// Read-only HTML tables of sheets, byte for byte as the pages expect them: one string without
// white space between tags, every cell text HTML-escaped ("&#34;" and "&#39;" for quotes).
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "importers/xlsx_reader.hpp"
#include "util/result.hpp"

namespace qv::importers {

// The table of a sheet without rows: no style, no rows.
inline constexpr std::string_view kEmptyPreviewTable = "<table class=\"qv-sheet-preview\"></table>";

// CSV text scanned with the preview's own forgiving rules (a quote anywhere opens quotes, an
// unclosed quote runs to the end); blank rows are neither shown nor counted. At most `limit`
// rows (none when limit <= 0), then one "&hellip;" row when more follow. Never fails.
std::string csvToPreviewTable(std::string_view csv, int64_t limit);

// The rows as the workbook writer shows them: at most `limit` (none when <= 0), then one "…"
// row when more follow; "(empty sheet)" when no row was written.
std::string rowsToPreviewTable(const SheetRows& rows, int64_t limit);

// The first sheet of the workbook through rowsToPreviewTable; a workbook without sheets gives
// kEmptyPreviewTable. The reader's error is passed on.
Result<std::string> sheetRowsToHTML(XlsxReader& book, int64_t limit);

}  // namespace qv::importers
