// The builder's steps, visible to its own tests; not for use outside mail/outbox.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mail/outbox/message.hpp"

namespace qv::mail::outbox::detail {

// Every CRLF to LF, then every LF to CRLF; a lone CR stays.
std::string normalizeCRLF(std::string_view s);
// Quoted-printable with lines of at most 75 characters plus the soft-break "=".
std::string quotedPrintableEncode(std::string_view s);
// "<%x.%x@domain>": clock in hex, 16 random bytes in hex, the sender's domain or localhost.
std::string generateMessageID(std::string_view from, const BuildEnv& env);
// "Tue, 03 Feb 2026 14:05:09 +0100" in the environment's (or the server's) zone.
std::string formatMessageDate(int64_t unixNanos, const BuildEnv& env);
// The From header's address: the local part quoted when it is not a dot-atom.
std::string formatFromAddress(std::string_view from);
// A header text with RFC 2047 encoded words when it holds non-ASCII text (or something that
// reads as an encoded word); ASCII text as it stands. Continuation lines begin with a space.
std::string encodeHeaderWords(std::string_view s);
// A file name for filename="…": quotes and backslashes escaped, non-ASCII as an encoded word.
std::string quoteFilenameParam(std::string_view s);

struct ExtractedHTML {
    std::string html;
    std::vector<Attachment> images;
};
// data: image URIs of the HTML replaced by cid: references, their bytes as inline parts.
ExtractedHTML extractDataURIs(std::string_view html, const BuildEnv& env);

int64_t nowNanos(const BuildEnv& env);

}  // namespace qv::mail::outbox::detail
