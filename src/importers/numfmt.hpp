// Number formats of XLSX cells: a stored number written as a spreadsheet shows it. Covers
// General (the shortest text that reads back as the same number), fixed decimals, thousands
// separators and scaling, percent, scientific, literals, colour and locale tags, up to four
// sections, and the built-in and custom date and time codes (1900 and 1904 date systems).
// Fractions and conditions fall back to General. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace qv::importers {

// The built-in format code of a numFmtId below 164, or "" when it has none (General).
std::string_view BuiltinNumFmt(int id);

// The number text `raw` (as stored in the cell) shown with the format code; text that is no
// number, and the text format "@", come back unchanged.
std::string FormatNumber(std::string_view raw, std::string_view code, bool date1904 = false);

// General: the shortest decimal text that reads back as the same double.
std::string FormatGeneral(double v);

}  // namespace qv::importers
