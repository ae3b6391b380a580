// Base64 (RFC 4648): the standard and the URL-safe alphabet, with or without padding, MIME
// lines, and a strict decoder. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::base64 {

enum class Alphabet { Standard, Url };

struct Form {
    Alphabet alphabet = Alphabet::Standard;
    bool padded = true;  // "=" to a whole group of four; without it, the text simply stops
};
// Mail, stored attachments, page files.
inline constexpr Form kStandard{Alphabet::Standard, true};
// Tokens, signatures and keys (JWS).
inline constexpr Form kRawUrl{Alphabet::Url, false};

// The length of encode(n bytes).
size_t encodedLength(size_t n, Form form = kStandard);
std::string encode(std::string_view bytes, Form form = kStandard);
// Writes the encodedLength(bytes.size()) characters of encode(bytes) to `out`.
void encodeInto(std::string_view bytes, char* out, Form form = kStandard);

// Standard base64 in lines of 76 characters (57 bytes), each ended by CRLF, as a MIME body
// carries it; fed piece by piece, appended to `out`.
class MimeLines {
public:
    explicit MimeLines(std::string& out) : out_(out) {}
    void feed(std::string_view piece);
    // Writes the last, shorter line.
    void finish();

private:
    void line(std::string_view bytes);
    std::string& out_;
    std::string carry_;
};

struct Decode {
    Form form = kStandard;
    // CR and LF anywhere are skipped (mail bodies, stored attachments); otherwise they are
    // characters like any other outside the alphabet.
    bool skipLineBreaks = false;
    // The unused bits of a last, partial group must be zero, so that one text stands for one
    // byte string.
    bool canonical = true;
};

// Mail bodies and stored attachments as they always decoded: CR and LF skipped, stray bits of a
// last, partial group let through.
inline constexpr Decode kLenient{.skipLineBreaks = true, .canonical = false};

// Anything outside the alphabet, padding out of place or missing, a text cut inside a group,
// or (canonical) stray bits fail with "illegal base64 data at input byte N". When the length
// alone shows the text is cut (no line breaks skipped), N is where its last group starts;
// otherwise N is the character at fault, or the end of the text for one cut short.
Result<std::string> decode(std::string_view text, Decode how = {});
// The same, appended to `out`; on failure `out` is left as it was.
Status decodeAppend(std::string_view text, std::string& out, Decode how = {});

// Standard padded base64 decoded a piece at a time, so that a large text's bytes are never
// held twice: Open checks the whole text (refusing what decode refuses, with the same error),
// then read hands out the bytes in order. The text must outlive the source.
class Source {
public:
    static Result<Source> Open(std::string_view text);
    size_t size() const { return size_; }
    // Up to `room` bytes into `out`; 0 once all were handed out.
    size_t read(char* out, size_t room);

private:
    std::string_view groups_;  // whole groups, the padded last group left out
    size_t at_ = 0;            // characters of groups_ decoded
    std::string tail_;         // the bytes of the padded last group
    std::string pending_;      // decoded bytes not yet handed out
    size_t pendingAt_ = 0;
    bool tailQueued_ = false;
    size_t size_ = 0;
};

}  // namespace qv::base64
