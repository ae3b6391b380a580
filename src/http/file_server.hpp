// The static file server: files of a FileSource by their URL path, with content types
// (by extension, else sniffed), conditional requests, byte ranges, index.html for a
// folder, a listing for a folder without one, and redirects that put the trailing slash
// where it belongs. Error replies carry no caching headers, so they are never cached.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/file_source.hpp"
#include "http/handler.hpp"

namespace qv::http {

Handler fileServer(std::shared_ptr<const FileSource> src);

// Removes prefix from the request path (and its escaped form) before calling h; a path
// without the prefix answers 404. An empty prefix returns h itself.
Handler stripPrefix(std::string prefix, Handler h);

// Serves content as the body named name (for its extension), honouring the conditional
// and Range headers of the request.
void serveContent(const Request& r, ResponseWriter& w, std::string_view name,
                  std::optional<std::chrono::system_clock::time_point> modTime, const FileContent& content);

// The file server's error reply: drops Cache-Control, Content-Encoding, ETag and
// Last-Modified, then the plain error writer.
void serveError(ResponseWriter& w, int status, std::string_view text);

}  // namespace qv::http
