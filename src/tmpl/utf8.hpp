// UTF-8 encoding of one code point (internal to the engine).
#pragma once

#include <cstdint>
#include <string>

namespace qv::tmpl::detail {

// Appends cp as UTF-8; surrogates and values past U+10FFFF become U+FFFD.
void appendUTF8(std::string& out, uint32_t cp);

}  // namespace qv::tmpl::detail
