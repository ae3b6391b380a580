// A sheet body as a read-only HTML table (importers/preview.hpp writes it). Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::notes {

// The preview of the body with at most `limit` rows (none when <= 0): an empty body, or an
// XLSX body of no bytes, gives the empty table. Errors: "malformed sheet body" for an XLSX body
// whose base64 does not decode, and the workbook reader's error for bytes it cannot read.
Result<std::string> sheetXlsxPreview(std::string_view body, int64_t limit);

}  // namespace qv::notes
