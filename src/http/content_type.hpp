// Content types: by file extension, and sniffed from the first bytes (the WHATWG MIME
// sniffing signatures) when nothing names the type.
#pragma once

#include <string_view>

namespace qv::http {

// At most this many leading bytes are examined.
inline constexpr size_t kSniffLen = 512;

// Never empty: "application/octet-stream" when nothing matches and the bytes look binary,
// "text/plain; charset=utf-8" when they look like text.
std::string_view detectContentType(std::string_view data);

// ext with its dot (".css"); empty when the extension is unknown. Case-insensitive.
std::string_view typeByExtension(std::string_view ext);

// The extension of the last path element, dot included ("" when none).
std::string_view extensionOf(std::string_view path);

}  // namespace qv::http
