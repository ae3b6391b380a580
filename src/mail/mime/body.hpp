// Mail body parsing: one message's raw source in, its two bodies, Content-ID images and
// file attachments out. Pure function of its input; safe to call from many threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::mail::mime {

// Content types are lower-cased and without parameters, except that a Content-Type header
// that does not parse is kept whole (lower-cased, parameters and all).

// An image part with a Content-ID (angle brackets stripped, never empty).
struct InlineImage {
    std::string ContentID;
    std::string ContentType;  // starts with "image/"
    std::string Filename;     // may be empty
    std::string Data;         // transfer-decoded bytes
};

// A part kept as a downloadable file.
struct FileAttachment {
    std::string ContentType;
    std::string Filename;   // may be empty for generic attachments
    std::string ContentID;  // "METHOD:<METHOD>" for calendar parts with a method, else empty
    std::string Data;       // transfer-decoded; text/* with a charset converted to UTF-8
};

struct ParsedBody {
    std::string TextBody;
    std::string HTMLBody;
    std::vector<InlineImage> InlineImages;    // message order, depth first
    std::vector<FileAttachment> Attachments;  // message order, depth first
};

// Never fails: whatever the input, the best it could read (possibly all empty). When the
// MIME reader rejects the message, a byte-level fallback yields the two bodies only and
// "[sync] parseEmailBody: MIME reader failed (...), using manual fallback" is logged.
// Multipart nesting deeper than kMaxNestingDepth is not followed.
ParsedBody parseEmailBody(std::string_view raw);

inline constexpr int kMaxNestingDepth = 64;

}  // namespace qv::mail::mime
