// JSON text of a template value, for inline scripts: records keep their field order, maps
// are sorted, times are RFC 3339 in their own zone, trusted texts are strings; "<", ">",
// "&", U+2028 and U+2029 are escaped and invalid UTF-8 becomes U+FFFD, so the text can
// stand inside a <script> element.
#pragma once

#include <string>

#include "tmpl/value.hpp"
#include "util/result.hpp"

namespace qv::tmpl {

// Fails only on a number JSON cannot hold (NaN, infinity).
Result<std::string> toJSON(const Value& v);
// "2006-01-02T15:04:05.999999Z07:00": the fraction without trailing zeros, "Z" at offset 0.
std::string formatRFC3339InZone(const ZonedTime& t);

}  // namespace qv::tmpl
