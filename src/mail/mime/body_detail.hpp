// Internal pieces of the body parser, visible to its tests. No GMime types here.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/mime/body.hpp"
#include "util/result.hpp"

namespace qv::mail::mime::detail {

// RFC 2045/2183 value with RFC 2231 parameters. type is lower-cased; typeOk is false when
// the type itself does not parse; paramsOk is false when the parameters do not (params empty).
struct MediaType {
    std::string type;
    std::map<std::string, std::string> params;
    bool typeOk = false;
    bool paramsOk = false;
    const std::string* param(const std::string& key) const {
        auto it = params.find(key);
        return it == params.end() ? nullptr : &it->second;
    }
};
MediaType parseMediaType(std::string_view value);

// g_mime_init() once per process.
void ensureGMimeInit();

// Converts data in the named charset to UTF-8; nullopt when the charset is unknown.
// UTF-8 and US-ASCII pass through unchanged. Undecodable bytes become U+FFFD and set
// *hadError.
std::optional<std::string> convertToUTF8(std::string_view charset, std::string_view data, bool* hadError = nullptr);
bool knownCharset(std::string_view charset);

// RFC 2047 encoded words decoded; fails on an unknown charset (restricted: only UTF-8,
// ISO-8859-1 and US-ASCII are known) or a word that does not decode.
Result<std::string> decodeEncodedWords(std::string_view s, bool restricted);
std::string decodeMIMEFilename(std::string_view name);

// Byte-level fallback road.
struct ManualBodies {
    std::string text;
    std::string html;
};
ManualBodies manualWalkPart(std::string_view raw);
void manualSplitPart(std::string_view raw, std::string_view* header, std::string_view* body);
std::string manualHeader(std::string_view header, std::string_view name);
std::vector<std::string> manualSplitMultipart(std::string_view body, std::string_view boundary);
std::string manualDecodeTransfer(std::string_view body, std::string_view encoding);
std::string manualDecodeCharset(std::string_view data, std::string_view charset);

// Decoders shared by both roads.
std::optional<std::string> decodeBase64Strict(std::string_view s);
// Decodes until the first malformed escape; *failed reports it.
std::string decodeQuotedPrintable(std::string_view s, bool* failed);

}  // namespace qv::mail::mime::detail
