/*
 * Derives one short fingerprint from a file tree, turns it into an ETag, and wraps a handler so
 * that clients already holding that tag get a 304 without the inner handler running. The tag is
 * fixed when the wrapper is built, so it has to be made anew when the tree changes.
 */
#include "http/cache_static.hpp"

#include <openssl/evp.h>

#include <memory>

#include "util/text.hpp"

namespace qv::http {

namespace {
std::string_view trimWS(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}
}  // namespace

std::string assetVersion(const FileSource& src) {
    // A known digest is cut to the same 16 characters as the computed one below.
    if (std::string_view known = src.digest(); !known.empty()) return std::string(known.substr(0, 16));
    // Streamed into one digest: the tree can be tens of megabytes.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    walkFiles(src, [&](std::string_view path, std::string_view data) {
        // Path and content both feed the digest, so renaming a file changes the version even when
        // its bytes stay the same.
        EVP_DigestUpdate(ctx.get(), path.data(), path.size());
        EVP_DigestUpdate(ctx.get(), data.data(), data.size());
    });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    return text::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len)).substr(0, 16);
}

std::string assetETag(std::string_view version) { return "\"qv-" + std::string(version) + "\""; }

bool etagMatch(std::string_view header, std::string_view etag) {
    if (trimWS(header) == "*") return true;
    while (true) {
        size_t comma = header.find(',');
        // Without a comma the length is npos, and substr() takes the whole remainder as the last
        // tag.
        std::string_view part = trimWS(header.substr(0, comma));
        if (part == etag || (part.substr(0, 2) == "W/" && part.substr(2) == etag)) return true;
        if (comma == std::string_view::npos) return false;
        header.remove_prefix(comma + 1);
    }
}

void notModified(ResponseWriter& w) {
    w.header().remove("Content-Length");
    w.clearBody();
    w.writeHeader(304);
}

Handler cacheStatic(Handler files, std::string etag) {
    return [files = std::move(files), etag = std::move(etag)](Request& r, ResponseWriter& w) {
        // Both headers are set before the comparison so that the 304 carries them too.
        w.header().set("Cache-Control", "public, max-age=86400");
        w.header().set("ETag", etag);
        auto inm = r.headers.get("If-None-Match");
        if (!inm.empty() && etagMatch(inm, etag)) {
            notModified(w);
            return;
        }
        files(r, w);
    };
}

}  // namespace qv::http
