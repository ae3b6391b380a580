/*
 * Serves files and directory listings from a source over HTTP. A request path is first brought to
 * its canonical form by redirects, then looked up, and a directory gives way to its index.html
 * when it has one. File content goes through the conditional headers, then the type, then the
 * ranges, and ends as a 200, 206, 304, 412 or 416. The conditional checks read the ETag from the
 * response headers, so whoever wants one honoured must set it before serveContent() runs.
 */
#include "http/file_server.hpp"

#include "http/content_type.hpp"
#include "http/http_date.hpp"
#include "http/path.hpp"
#include "http/ranges.hpp"
#include "http/reply.hpp"
#include "http/token.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace qv::http {

namespace {

using TimePoint = std::chrono::system_clock::time_point;
// None means the header is absent or cannot be used, which lets a weaker header decide; False
// means the condition failed.
enum class Cond { None, True, False };

// The first entity tag of s and the rest after it; an empty tag when s starts with none.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
    s = trimSpaceTab(s);
    // The W/ mark stays in the returned tag: W/"a", "b" gives W/"a" and the rest , "b". The comma
    // is left for scanTags() to skip.
    size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
    if (s.size() - start < 2 || s[start] != '"') return {};
    for (size_t i = start + 1; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
        if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
        // A space or control byte inside the quotes makes the tag malformed, and the caller gets
        // an empty one.
        return {};
    }
    return {};
}

// A weak tag starts with W, so it fails here even against an identical copy. A missing ETag fails
// as well.
bool etagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

bool etagWeakMatch(std::string_view a, std::string_view b) {
    if (a.substr(0, 2) == "W/") a.remove_prefix(2);
    if (b.substr(0, 2) == "W/") b.remove_prefix(2);
    return a == b;
}

// Walks a list of tags: fn(tag) true stops with true; "*" answers star.
template <typename Fn>
Cond scanTags(std::string_view list, Cond star, Cond matched, Cond none, Fn fn) {
    // The three outcomes are parameters because If-Match and If-None-Match read the same list with
    // opposite meanings. A malformed tag ends the walk, and the tags after it are not looked at.
    while (true) {
        list = trimSpaceTab(list);
        if (list.empty()) break;
        if (list[0] == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list[0] == '*') return star;
        auto [tag, rest] = scanETag(list);
        if (tag.empty()) break;
        if (fn(tag)) return matched;
        list = rest;
    }
    return none;
}

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// HTTP dates carry whole seconds. A file changed at 10.7 s is announced as 10, and without the cut
// it would look newer than the date the client sends back.
TimePoint truncSeconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

Cond checkIfMatch(const Request& r, const ResponseWriter& w) {
    auto im = r.headers.get("If-Match");
    if (im.empty()) return Cond::None;
    auto etag = w.header().get("ETag");
    // With no ETag set, only "*" can pass; any listed tag gives False and so a 412.
    return scanTags(im, Cond::True, Cond::True, Cond::False,
                    [&](std::string_view t) { return etagStrongMatch(t, etag); });
}

Cond checkIfUnmodifiedSince(const Request& r, std::optional<TimePoint> mod) {
    auto ius = r.headers.get("If-Unmodified-Since");
    if (ius.empty() || !mod) return Cond::None;
    auto t = parseHTTPDate(ius);
    if (!t) return Cond::None;
    return truncSeconds(*mod) <= *t ? Cond::True : Cond::False;
}

Cond checkIfNoneMatch(const Request& r, const ResponseWriter& w) {
    auto inm = r.headers.get("If-None-Match");
    if (inm.empty()) return Cond::None;
    auto etag = w.header().get("ETag");
    // A match means the client already has this content, hence False. The weak comparison is
    // enough here, as no byte ranges are joined.
    return scanTags(inm, Cond::False, Cond::False, Cond::True,
                    [&](std::string_view t) { return etagWeakMatch(t, etag); });
}

Cond checkIfModifiedSince(const Request& r, std::optional<TimePoint> mod) {
    if (!isGetOrHead(r)) return Cond::None;
    auto ims = r.headers.get("If-Modified-Since");
    if (ims.empty() || !mod) return Cond::None;
    auto t = parseHTTPDate(ims);
    if (!t) return Cond::None;
    return truncSeconds(*mod) <= *t ? Cond::False : Cond::True;
}

Cond checkIfRange(const Request& r, const ResponseWriter& w, std::optional<TimePoint> mod) {
    if (!isGetOrHead(r)) return Cond::None;
    auto ir = r.headers.get("If-Range");
    if (ir.empty()) return Cond::None;
    auto [tag, rest] = scanETag(ir);
    // Parts may only be joined with bytes from the identical file, so a tag needs the strong
    // match.
    if (!tag.empty()) return etagStrongMatch(tag, w.header().get("ETag")) ? Cond::True : Cond::False;
    if (!mod) return Cond::False;
    auto t = parseHTTPDate(ir);
    // The date must be equal, not merely later, unlike in If-Modified-Since. A date that cannot be
    // parsed counts as changed, and the whole file is sent.
    return t && truncSeconds(*t) == truncSeconds(*mod) ? Cond::True : Cond::False;
}

void writeNotModified(ResponseWriter& w) {
    auto& h = w.header();
    h.remove("Content-Type");
    h.remove("Content-Length");
    h.remove("Content-Encoding");
    // The date goes only when an ETag is there to replace it; otherwise it is the one validator
    // the client gets.
    if (!h.get("ETag").empty()) h.remove("Last-Modified");
    w.writeHeader(304);
}

// True when the preconditions already answered; range is the Range header still to honour.
bool checkPreconditions(const Request& r, ResponseWriter& w, std::optional<TimePoint> mod, std::string_view& range) {
    Cond c = checkIfMatch(r, w);
    // Dates are consulted only when the matching tag header is absent: If-Match outranks
    // If-Unmodified-Since, and If-None-Match outranks If-Modified-Since below.
    if (c == Cond::None) c = checkIfUnmodifiedSince(r, mod);
    if (c == Cond::False) {
        w.writeHeader(412);
        return true;
    }
    switch (checkIfNoneMatch(r, w)) {
        case Cond::False:
            // For a method other than GET and HEAD, a matching tag means the request must not be
            // carried out, so the answer is 412 instead of 304.
            if (isGetOrHead(r)) writeNotModified(w);
            else w.writeHeader(412);
            return true;
        case Cond::None:
            if (checkIfModifiedSince(r, mod) == Cond::False) {
                writeNotModified(w);
                return true;
            }
            break;
        case Cond::True:
            break;
    }
    range = r.headers.get("Range");
    // A failed If-Range is no error: the range is forgotten and the full content follows.
    if (!range.empty() && checkIfRange(r, w, mod) == Cond::False) range = {};
    return false;
}

void setLastModified(ResponseWriter& w, std::optional<TimePoint> mod) {
    if (mod) w.header().set("Last-Modified", formatHTTPDate(*mod));
}

void localRedirect(const Request& r, ResponseWriter& w, std::string newPath) {
    if (!r.rawQuery.empty()) newPath += "?" + r.rawQuery;
    w.header().set("Location", newPath);
    w.writeHeader(301);
}

void serveSourceError(ResponseWriter& w, const Error& e) {
    if (e.is(kNotFoundKind)) serveError(w, 404, "404 page not found");
    else if (e.is(kPermissionKind)) serveError(w, 403, "403 Forbidden");
    else serveError(w, 500, "500 Internal Server Error");
}

// A relative link to an entry name: escaped, and "./" before a name whose first element
// would read as a scheme.
std::string entryHref(const std::string& name) {
    std::string href = escapePath(name, true);
    size_t colon = href.find(':'), slash = href.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) href = "./" + href;
    return href;
}

void dirList(ResponseWriter& w, const FileSource& src, const std::string& dir) {
    // The listing is fetched before any output, so a failure can still be answered with a 500.
    auto entries = src.list(dir);
    if (!entries) {
        serveError(w, 500, "Error reading directory");
        return;
    }
    w.header().set("Content-Type", "text/html; charset=utf-8");
    std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& e : *entries) {
        // The trailing slash makes the link point at the directory's canonical address, which
        // saves a redirect.
        std::string name = e.isDir ? e.name + "/" : e.name;
        out += "<a href=\"" + entryHref(name) + "\">" + htmlEscape(name) + "</a>\n";
    }
    out += "</pre>\n";
    w.write(out);
}

void serveFile(const Request& r, ResponseWriter& w, const FileSource& src, const std::string& urlPath) {
    // The directory address is the canonical one: "./" sent for "/docs/index.html" leads to
    // "/docs/".
    if (text::endsWith(urlPath, "/index.html")) {
        localRedirect(r, w, "./");
        return;
    }
    // The cleaned name is for the source; the slash tests below need urlPath as it was requested.
    // It is never empty, since fileServer() puts a slash in front, so back() is valid.
    std::string name = cleanPath(urlPath);
    auto info = src.stat(name);
    if (!info) {
        serveSourceError(w, info.error());
        return;
    }
    if (info->isDir) {
        if (urlPath.back() != '/') {
            // Without the final slash, a browser would resolve the links of a listing against the
            // parent directory.
            localRedirect(r, w, escapePath(baseName(urlPath), true) + "/");
            return;
        }
    } else if (urlPath.back() == '/') {
        // The path ends in a slash, so "../" is needed to get out: for "/a/f.txt/", "../f.txt"
        // leads to "/a/f.txt".
        localRedirect(r, w, "../" + escapePath(baseName(urlPath), true));
        return;
    }

    if (info->isDir) {
        // The root becomes an empty string, giving "/index.html" and not "//index.html".
        std::string index = (name == "/" ? std::string() : name) + "/index.html";
        if (auto idx = src.stat(index); idx && !idx->isDir) {
            // From here the index counts as the requested file, so its name picks the type and its
            // time the Last-Modified header.
            name = index;
            info = idx;
        }
    }
    if (info->isDir) {
        if (checkIfModifiedSince(r, info->modTime) == Cond::False) {
            writeNotModified(w);
            return;
        }
        setLastModified(w, info->modTime);
        dirList(w, src, name);
        return;
    }
    auto content = src.read(name);
    if (!content) {
        serveSourceError(w, content.error());
        return;
    }
    serveContent(r, w, name, info->modTime, *content);
}

}  // namespace

void serveError(ResponseWriter& w, int status, std::string_view text) {
    // These headers describe the file and may already be set, for instance by cacheStatic(). Left
    // in place, they would let the error be cached as if it were the file.
    for (auto key : {"Cache-Control", "Content-Encoding", "ETag", "Last-Modified"}) w.header().remove(key);
    writeError(w, status, text);
}

void serveContent(const Request& r, ResponseWriter& w, std::string_view name, std::optional<TimePoint> modTime,
                  const FileContent& content) {
    std::string_view data = content.bytes();
    const uint64_t size = data.size();

    // This comes before the preconditions because a 304 without an ETag keeps this header.
    setLastModified(w, modTime);
    std::string_view rangeHeader;
    if (checkPreconditions(r, w, modTime, rangeHeader)) return;

    std::string ctype;
    // A type set by the caller wins. ctype keeps a copy, because a multipart answer overwrites the
    // header yet repeats the type in each part.
    if (!w.header().has("Content-Type")) {
        ctype = std::string(typeByExtension(extensionOf(name)));
        if (ctype.empty()) ctype = std::string(detectContentType(data));
        w.header().set("Content-Type", ctype);
    } else {
        ctype = std::string(w.header().get("Content-Type"));
    }

    std::vector<ByteRange> ranges;
    switch (parseRange(rangeHeader, size, ranges)) {
        case RangeResult::NoOverlap:
            // The client learns the real size here, so it can ask again with a range that fits.
            w.header().set("Content-Range", "bytes */" + std::to_string(size));
            serveError(w, 416, "invalid range: failed to overlap");
            return;
        case RangeResult::Invalid:
            serveError(w, 416, "invalid range");
            return;
        case RangeResult::Ok:
            break;
    }
    // For a file of 100 bytes, the ranges 0-79 and 20-99 add up to 160, so the answer is a plain
    // 200 with the whole file.
    uint64_t sum = 0;
    for (const auto& rg : ranges) sum += rg.length;
    if (sum > size) ranges.clear();  // more bytes asked than the file has: ignore the ranges

    w.header().set("Accept-Ranges", "bytes");
    if (ranges.size() == 1) {
        const auto& rg = ranges.front();
        w.header().set("Content-Range", rg.contentRange(size));
        w.writeHeader(206);
        std::string_view part = data.substr(rg.start, rg.length);
        if (content.isStatic) w.setStaticBody(part);
        else w.write(part);
        return;
    }
    if (ranges.size() > 1) {
        std::string boundary = crypto::randomHex(30);
        w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
        w.writeHeader(206);
        std::string body;
        for (size_t i = 0; i < ranges.size(); ++i) {
            // Each later delimiter starts with the line break that closes the part before it; the
            // first has nothing to close.
            body += (i ? "\r\n--" : "--") + boundary + "\r\n";
            body += "Content-Range: " + ranges[i].contentRange(size) + "\r\n";
            body += "Content-Type: " + ctype + "\r\n\r\n";
            body.append(data.substr(ranges[i].start, ranges[i].length));
        }
        body += "\r\n--" + boundary + "--\r\n";
        w.write(body);
        return;
    }
    w.writeHeader(200);
    if (content.isStatic) w.setStaticBody(data);
    else w.write(data);
}

Handler fileServer(std::shared_ptr<const FileSource> src) {
    return [src = std::move(src)](Request& r, ResponseWriter& w) {
        std::string upath = r.path;
        if (upath.empty() || upath.front() != '/') upath = "/" + upath;
        serveFile(r, w, *src, upath);
    };
}

Handler stripPrefix(std::string prefix, Handler h) {
    if (prefix.empty()) return h;
    // With the prefix "/static", the inner handler sees "/static/a.css" as "/a.css".
    return [prefix = std::move(prefix), h = std::move(h)](Request& r, ResponseWriter& w) {
        // Both forms are checked because both are cut by the same length below. A request whose
        // raw path spells the prefix with escapes therefore gets a 404.
        if (!text::startsWith(r.path, prefix) || !text::startsWith(r.rawPath, prefix)) {
            notFound(w);
            return;
        }
        std::string savedPath = r.path, savedRaw = r.rawPath;
        r.path.erase(0, prefix.size());
        r.rawPath.erase(0, prefix.size());
        h(r, w);
        // The request belongs to the caller, so the full paths are put back once the inner handler
        // returns.
        r.path = std::move(savedPath);
        r.rawPath = std::move(savedRaw);
    };
}

}  // namespace qv::http
