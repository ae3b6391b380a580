// The spreadsheet engine's files under /cellweave/ and its smoke-test page /cellweave-test.
//
// The bundle is the sub-tree "vendor/cellweave" of the static tree: the development folder's
// copy (assets::SetDiskFolder) when that folder holds one, else the embedded one. Replies carry
// the engine's own Content-Security-Policy, the bundle ETag (the static asset version, taken
// once on first use) and no X-Frame-Options, so the application's pages may frame the engine.
// Stateless apart from that ETag; safe to call from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/handler.hpp"
#include "util/result.hpp"
#include "web/routes.hpp"

namespace qv::web {

inline constexpr const char* kCellweavePolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; connect-src 'self' data: blob:; font-src 'self' data:; object-src 'none'; "
    "base-uri 'self'; frame-ancestors 'self'";

class CellweaveHandler {
public:
    // Fails when the embedded static tree lacks the bundle (a build without it must not start).
    // assetVersion gives the static asset version; empty means assets::AssetVersion.
    static Result<std::shared_ptr<const CellweaveHandler>> create(std::function<std::string()> assetVersion = {});

    // /cellweave/…: one bundle file, or 404 "404 page not found" for a missing file or an
    // extension outside .html, .js, .wasm and .ico. Conditional requests are not evaluated.
    void Assets(http::Request& r, http::ResponseWriter& w) const;
    // /cellweave-test: the smoke page framing the engine with the caller as author.
    Result<Reply> TestPage(http::Request& r) const;

    explicit CellweaveHandler(std::function<std::string()> assetVersion);

private:
    const std::string& bundleETag() const;

    std::function<std::string()> assetVersion_;
    mutable std::once_flag etagOnce_;
    mutable std::string etag_;
};

// /cellweave/ (prefix) and the test-only /cellweave-test, both behind the session guard.
std::vector<Registration> cellweaveRoutes(std::shared_ptr<const CellweaveHandler> h);

}  // namespace qv::web
