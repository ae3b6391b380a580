/*
 * Checks the web assets built into the program: the tree holds the expected files, its version is
 * a stable fingerprint of their bytes, and both are served with the right headers. Requests go
 * straight into a handler through get(), with no socket involved. The folder given to
 * SetDiskFolder is state of the whole process that changes what the handlers and AssetVersion()
 * answer, so the test that sets it must clear it again.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "http/cache_static.hpp"
#include "http/file_source.hpp"
#include "support/test_env.hpp"
#include "web/assets.hpp"

namespace qv::web::assets::assets_test {
namespace {

http::ResponseWriter get(const http::Handler& h, std::string_view target) {
    http::Request r = http::Request::make("GET", target);
    http::ResponseWriter w;
    h(r, w);
    return w;
}

TEST(Assets, EmbeddedTreeCarriesTheBuiltAssets) {
    for (const char* path : {"css/tailwind-source.css", "css/tailwind.css", "js/htmx.min.js", "js/marked.min.js"}) {
        const auto* f = All().find(path);
        // A null result has to end the test here, because the next line reads through f.
        ASSERT_NE(f, nullptr) << path;
        EXPECT_FALSE(f->data.empty()) << path;
    }
    EXPECT_EQ(TailwindCSS(), All().find("css/tailwind.css")->data);
    // Ties the embedded htmx to one release by a piece of its own source; replacing the file means
    // changing this text too.
    EXPECT_NE(All().find("js/htmx.min.js")->data.find("version:\"2.0.4\""), std::string_view::npos);
}

TEST(Assets, VersionIsTheFingerprintOfTheEmbeddedTree) {
    const std::string v = AssetVersion();
    EXPECT_EQ(v, http::assetVersion(*http::embeddedSource(All())));
    // The fingerprint the build computed is the one the bytes give.
    const embed::Tree walked(All().files().data(), All().files().size());
    EXPECT_EQ(v, http::assetVersion(*http::embeddedSource(walked)));
    EXPECT_EQ(v.size(), 16u);
    EXPECT_EQ(v.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(AssetVersion(), v) << "stable";
}

TEST(Assets, VersionEndpointBody) {
    auto w = get(AssetVersionAPI("0123456789abcdef"), "/api/asset-version");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "{\"version\":\"0123456789abcdef\"}");
    EXPECT_EQ(w.header().get("Content-Type"), "application/json");
    EXPECT_EQ(w.header().get("Cache-Control"), "no-store");
}

TEST(Assets, DiskFolderOnlyWhenTheDevelopmentSettingNamesIt) {
    const std::string embeddedVersion = AssetVersion();
    testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "web/static/js");
    dir.write("web/static/js/app.js", "from disk");

    // A web/static folder in the working folder alone changes nothing.
    char cwd[4096];
    // The working folder belongs to the whole process, so it is remembered and restored below. The
    // checks between the two chdir calls use EXPECT, which carries on after a failure, so the way
    // back is still reached.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    EXPECT_EQ(AssetVersion(), embeddedVersion);
    EXPECT_EQ(get(Handler("/static/"), "/static/js/app.js").status(), 404);
    ASSERT_EQ(::chdir(cwd), 0);

    SetDiskFolder((dir.path() / "web/static").string());
    auto w = get(Handler("/static/"), "/static/js/app.js");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "from disk");
    EXPECT_TRUE(w.header().has("Last-Modified"));
    // With a disk folder set, the version follows that folder's files, while the style sheet text
    // below still comes from the embedded tree.
    EXPECT_NE(AssetVersion(), embeddedVersion);
    EXPECT_EQ(TailwindCSS(), All().find("css/tailwind.css")->data) << "always the embedded sheet";

    // A folder that does not exist counts as none, and the embedded tree's version returns.
    SetDiskFolder((dir.path() / "missing").string());
    EXPECT_EQ(AssetVersion(), embeddedVersion);
    SetDiskFolder("");
    EXPECT_EQ(get(Handler(""), "/js/htmx.min.js").status(), 200) << "empty prefix: the file server itself";
}

TEST(Assets, RoutesServeCachedFilesAndTheVersion) {
    http::Router router;
    ASSERT_TRUE(RegisterRoutes(router, "0123456789abcdef").ok());
    auto css = get(router.handler(), "/static/css/tailwind.css");
    EXPECT_EQ(css.status(), 200);
    // The tag is the version given at registration with "qv-" before it, inside the quotes that
    // HTTP asks for. The max-age of 86400 seconds is one day.
    EXPECT_EQ(css.header().get("ETag"), "\"qv-0123456789abcdef\"");
    EXPECT_EQ(css.header().get("Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(get(router.handler(), "/api/asset-version").body(), "{\"version\":\"0123456789abcdef\"}");
    EXPECT_TRUE(router.optionsFor(http::Request::make("GET", "/static/x")).nonBlocking);
}

}  // namespace
}  // namespace qv::web::assets::assets_test
