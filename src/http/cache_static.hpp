// Caching of the static assets: one ETag for the whole tree, derived from the asset
// version (a fingerprint of every asset byte and path), and a day of public caching.
#pragma once

#include <string>
#include <string_view>

#include "http/file_source.hpp"
#include "http/handler.hpp"

namespace qv::http {

// 16 lower-case hex digits: the start of the SHA-256 of every file's relative path and
// content, in walk order. An empty tree gives e3b0c44298fc1c14. A source that knows its digest
// (an embedded tree, fingerprinted when it was built) is not read.
std::string assetVersion(const FileSource& src);

// "\"qv-<version>\""
std::string assetETag(std::string_view version);

// Sets Cache-Control "public, max-age=86400" and the ETag, answers a matching
// If-None-Match with 304, and passes every other request to files.
Handler cacheStatic(Handler files, std::string etag);

// "*" or any comma-separated tag equal to etag or to "W/" + etag, byte for byte.
bool etagMatch(std::string_view ifNoneMatch, std::string_view etag);

// 304 without a body; Content-Length removed, the other headers kept.
void notModified(ResponseWriter& w);

}  // namespace qv::http
