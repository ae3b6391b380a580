// One sheet of an XLSX workbook as CSV text for a sheet body. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::importers {

// The named sheet (the first in workbook order when empty) as CSV (csv.hpp's writer): trailing
// blank rows and each row's trailing blank cells dropped, blank rows between others kept as
// empty lines; a sheet of blank rows only gives "". Errors: "open xlsx: <cause>", "workbook has
// no sheets", and the reader's `read sheet "<name>": <cause>`.
Result<std::string> XlsxToCsv(std::string_view bytes, std::string_view sheet = {});

}  // namespace qv::importers
