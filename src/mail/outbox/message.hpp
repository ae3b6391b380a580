// The outgoing message: the record every sending feature fills, and the one builder that turns
// it into a complete Internet message text (CRLF line ends, UTF-8, quoted-printable bodies,
// base64 parts, inline images as content-ID siblings inside multipart/mixed).
//
// Stateless and thread-safe; the only shared things read are the clock, the random source and
// the local time zone, all replaceable through BuildEnv for reproducible texts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace date {
class time_zone;
}

namespace qv::mail::outbox {

// A part's bytes as a stream: the reader hands them to the sink in one or more pieces, once, to
// the end, and returns an error when it cannot; buildMessage then returns that error
// unchanged and no text.
using ByteSink = std::function<void(std::string_view piece)>;
using ContentReader = std::function<Status(const ByteSink& sink)>;
// A reader over bytes held in memory (shared, not copied, by copies of the reader).
ContentReader bytesContent(std::string bytes);
// All of a reader's bytes; an empty reader gives none.
Result<std::string> readContent(const ContentReader& reader);

struct Attachment {
    std::string Filename;
    std::string ContentType;  // empty: application/octet-stream
    ContentReader Content;    // empty: no bytes
    std::string ContentID;    // set: an inline part, referenced from the HTML as cid:<ContentID>
};

struct OutgoingMessage {
    std::string From;
    std::vector<std::string> To;
    std::vector<std::string> Cc;
    std::vector<std::string> Bcc;  // envelope only
    std::string Subject;
    std::string BodyText;
    std::string BodyHTML;
    std::vector<Attachment> Attachments;
    std::string Username;  // SMTP login; not part of the text
    std::string Password;  // SMTP password; not part of the text
};

// What the builder reads from the world. Empty members use the system: the real-time clock,
// the cryptographic random source, the server's local time zone.
struct BuildEnv {
    std::function<int64_t()> nowNanos;                         // nanoseconds since the Unix epoch
    std::function<void(unsigned char* out, size_t n)> random;  // fills n bytes
    const date::time_zone* zone = nullptr;
};

// The complete message text. Fails only when an attachment's content cannot be read.
Result<std::string> buildMessage(const OutgoingMessage& msg, const BuildEnv& env = {});

// NUL, CR and LF removed; bytes outside valid UTF-8 replaced by U+FFFD.
std::string StripHeaderUnsafe(std::string_view s);

}  // namespace qv::mail::outbox
