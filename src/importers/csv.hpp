// CSV as sheet bodies hold it: a lenient reader for uploaded files and the one writer of
// canonical CSV. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::importers {

using CsvRow = std::vector<std::string>;

// Every record of the text: comma separated, any number of fields per record, leading spaces
// kept, blank lines skipped, CR LF read as LF. Quotes are lazy: a quote inside an unquoted
// field is a character, and a lone quote inside a quoted field that does not end it is kept;
// an unclosed quote runs to the end of the text. Never fails today; the Result keeps room for
// a stricter reader.
Result<std::vector<CsvRow>> ReadCsv(std::string_view text);

// The rows as CSV: comma separator, one LF after each record. A field is quoted when it holds
// a comma, a quote, CR or LF, begins with any Unicode white space, or is exactly "\."; quotes
// inside are doubled.
std::string WriteCsv(const std::vector<CsvRow>& rows);
void AppendCsvRecord(std::string& out, const CsvRow& row);

// ReadCsv then WriteCsv; a reader error is returned as it is.
Result<std::string> NormalizeCsv(std::string_view text);

}  // namespace qv::importers
