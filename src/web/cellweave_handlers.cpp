#include "web/cellweave_handlers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "auth/context.hpp"
#include "http/file_source.hpp"
#include "http/path.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "util/text.hpp"
#include "web/assets.hpp"

namespace qv::web {

namespace {

constexpr std::string_view kBundle = "vendor/cellweave";

std::string_view mediaType(std::string_view ext) {
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js") return "text/javascript; charset=utf-8";
    if (ext == ".wasm") return "application/wasm";
    if (ext == ".ico") return "image/x-icon";
    return {};
}

std::string lowerExtension(std::string_view path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

bool isDir(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The static tree holding the bundle: the development folder only when it has a bundle.
std::shared_ptr<const http::FileSource> bundleSource() {
    const std::string folder = assets::DiskFolder();
    if (!folder.empty() && isDir(folder + "/" + std::string(kBundle))) return http::diskSource(folder);
    return http::embeddedSource(assets::All());
}

}  // namespace

CellweaveHandler::CellweaveHandler(std::function<std::string()> assetVersion)
    : assetVersion_(std::move(assetVersion)) {}

Result<std::shared_ptr<const CellweaveHandler>> CellweaveHandler::create(std::function<std::string()> assetVersion) {
    if (!assets::All().find(std::string(kBundle) + "/index.html"))
        return Error(
            "cellweave: the executable carries no engine bundle (static tree vendor/cellweave/index.html missing; "
            "run scripts/build-cellweave.sh)");
    if (!assetVersion) assetVersion = [] { return assets::AssetVersion(); };
    return std::make_shared<const CellweaveHandler>(std::move(assetVersion));
}

const std::string& CellweaveHandler::bundleETag() const {
    std::call_once(etagOnce_, [this] { etag_ = "\"" + assetVersion_() + "\""; });
    return etag_;
}

void CellweaveHandler::Assets(http::Request& r, http::ResponseWriter& w) const {
    std::string_view p = r.path;
    if (p.starts_with("/cellweave/")) p.remove_prefix(std::string_view("/cellweave/").size());
    std::string rel(p);
    if (rel.empty() || rel.back() == '/') rel += "index.html";
    std::string clean = http::cleanPath("/" + rel).substr(1);
    const std::string_view type = mediaType(lowerExtension(clean));
    if (type.empty()) return http::notFound(w);
    auto src = bundleSource();
    const std::string name = "/" + std::string(kBundle) + "/" + clean;
    auto info = src->stat(name);
    if (!info || info->isDir) return http::notFound(w);
    auto content = src->read(name);
    if (!content) return http::notFound(w);

    auto& h = w.header();
    h.set("Content-Type", type);
    h.set("ETag", bundleETag());
    // The pages without a hash in their name must be asked for again; hashed files never change.
    const bool page = clean == "index.html" || clean == "harness.html";
    h.set("Cache-Control", page ? "no-cache, must-revalidate" : "public, max-age=604800, immutable");
    h.set("Content-Security-Policy", kCellweavePolicy);
    h.remove("X-Frame-Options");
    h.set("Content-Length", std::to_string(content->bytes().size()));
    w.writeHeader(200);
    if (content->isStatic) w.setStaticBody(content->data);
    else w.write(content->owned);
}

Result<Reply> CellweaveHandler::TestPage(http::Request& r) const {
    std::string src = "/cellweave/index.html?host=parent";
    if (const std::string email = auth::GetEmail(r); !email.empty()) src += "&author=" + text::queryEscape(email);
    std::string page =
        "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>CellWeave embed smoke test</title>\n<link rel=\"icon\" href=\"data:,\">\n"
        "<script src=\"/static/js/cellweave-test.js\" defer></script>\n"
        "<style>\n"
        "html,body{margin:0;height:100%;font:14px system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif}\n"
        "body{display:flex;flex-direction:column}\n"
        ".bar{display:flex;align-items:center;gap:16px;padding:8px 14px;border-bottom:1px solid #e5e7eb;background:#f8fafc}\n"
        ".ok{color:#1a7f37}.err{color:#b42318}\n"
        "#cw-dirty{color:#64748b}\n"
        "#cw-frame{flex:1;width:100%;border:0;display:block}\n"
        "</style>\n</head>\n<body>\n"
        "<div class=\"bar\"><b>CellWeave embed smoke test</b>"
        "<span id=\"cw-status\">waiting for cellweave:ready&hellip;</span><span id=\"cw-dirty\"></span></div>\n"
        "<iframe id=\"cw-frame\" title=\"CellWeave\" src=\"" +
        http::htmlEscape(src) + "\"></iframe>\n</body>\n</html>\n";
    Reply reply = Reply::html(std::move(page));
    reply.headers.set("Cache-Control", "no-store");
    return reply;
}

std::vector<Registration> cellweaveRoutes(std::shared_ptr<const CellweaveHandler> h) {
    using H = CellweaveHandler;
    std::vector<Registration> rows;
    rows.push_back({.pattern = "/cellweave/", .guard = Guard::Session, .handler = bindMethod(h, &H::Assets)});
    rows.push_back({.pattern = "/cellweave-test",
                    .guard = Guard::Session,
                    .testOnly = true,
                    .handler = bindMethod(h, &H::TestPage)});
    return rows;
}

}  // namespace qv::web
