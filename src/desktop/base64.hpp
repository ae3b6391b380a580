// Base64 as the desktop's peers speak it: standard with padding (page scripts' file bytes) and
// URL-safe without padding (update signatures and keys); util/base64 under the desktop's names.
#pragma once

#include <string>
#include <string_view>

#include "util/base64.hpp"
#include "util/result.hpp"

namespace qv::desktop {

// RFC 4648 standard alphabet with "=" padding; anything else (bad characters, bad length,
// white space) is refused: "illegal base64 data at input byte N".
inline Result<std::string> decodeStdBase64(std::string_view text) { return base64::decode(text); }
// The same, appended to `out`; on failure `out` is left as it was.
inline Status appendStdBase64(std::string_view text, std::string& out) { return base64::decodeAppend(text, out); }
// A page's file decoded a piece at a time (see base64::Source).
using StdBase64Source = base64::Source;

// RFC 4648 URL-safe alphabet without padding; padding and other characters are refused.
inline Result<std::string> decodeRawURLBase64(std::string_view text) {
    return base64::decode(text, {.form = base64::kRawUrl});
}
inline std::string encodeRawURLBase64(std::string_view bytes) { return base64::encode(bytes, base64::kRawUrl); }

}  // namespace qv::desktop
