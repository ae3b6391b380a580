// Base64 as the desktop's peers speak it: standard with padding (page scripts' file bytes) and
// URL-safe without padding (update signatures and keys). Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::desktop {

// RFC 4648 standard alphabet with "=" padding; anything else (bad characters, bad length,
// white space) is refused: "illegal base64 data at input byte N".
Result<std::string> decodeStdBase64(std::string_view text);
// The same, appended to `out`; on failure `out` is left as it was.
Status appendStdBase64(std::string_view text, std::string& out);
// RFC 4648 URL-safe alphabet without padding; padding and other characters are refused.
Result<std::string> decodeRawURLBase64(std::string_view text);
std::string encodeRawURLBase64(std::string_view bytes);

}  // namespace qv::desktop
