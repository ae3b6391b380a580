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
// Standard base64 decoded a piece at a time, so that a page's file goes out without its bytes
// being held a second time: Open checks the whole text (refusing what decodeStdBase64 refuses,
// with the same error), then read hands out the bytes in order. The text must outlive it.
class StdBase64Source {
public:
    static Result<StdBase64Source> Open(std::string_view text);
    size_t size() const { return size_; }
    // Up to `room` bytes into `out`; 0 once all were handed out.
    size_t read(char* out, size_t room);

private:
    std::string_view groups_;  // whole groups, padding and the last partial group left out
    size_t at_ = 0;            // characters of groups_ decoded
    std::string tail_;         // the bytes of the last partial group
    std::string pending_;      // decoded bytes not yet handed out
    size_t pendingAt_ = 0;
    bool tailQueued_ = false;
    size_t size_ = 0;
};

// RFC 4648 URL-safe alphabet without padding; padding and other characters are refused.
Result<std::string> decodeRawURLBase64(std::string_view text);
std::string encodeRawURLBase64(std::string_view bytes);

}  // namespace qv::desktop
