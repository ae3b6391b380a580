// The engine bundle as the server serves it: media types, caching, the engine's policy and
// entity tag, no frame denial, paths kept inside the bundle, the development folder, and the
// smoke page. Also checks that the committed bundle is one build (its integrity digests).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>

#include "auth/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "support/test_env.hpp"
#include "web/assets.hpp"
#include "web/cellweave_handlers.hpp"

namespace qv::web::cellweave_handlers_test {
namespace {

// The version handler() supplies; the tests expect it back, in double quotes, as the entity tag.
constexpr const char* kVersion = "0123456789abcdef";

// Builds the handler under test with a callback for the version. When calls is given, the callback
// counts its runs there; the lambda keeps the bare pointer, so the counter must outlive the
// handler.
std::shared_ptr<const CellweaveHandler> handler(std::atomic<int>* calls = nullptr) {
    auto h = CellweaveHandler::create([calls] {
        if (calls) ++*calls;
        return std::string(kVersion);
    });
    // EXPECT is used because ASSERT returns without a value, which does not compile in a function
    // that has to return one.
    EXPECT_TRUE(h.ok());
    return *h;
}

http::ResponseWriter get(const CellweaveHandler& h, std::string_view target) {
    http::Request r = http::Request::make("GET", target);
    http::ResponseWriter w;
    // What the outer chain sets on every reply before the route runs.
    w.header().set("X-Frame-Options", "DENY");
    // The handler must replace this value and the policy, and remove the frame header. Setting
    // them beforehand lets the tests notice one that was left untouched.
    w.header().set("Cache-Control", "no-cache, no-store, must-revalidate");
    w.header().set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
    h.Assets(r, w);
    return w;
}

// The bundle's file whose name matches pattern (the hashed names are not known here).
std::string bundleFile(const std::string& pattern) {
    // regex_match needs the whole name to fit, so a pattern ending in .js cannot pick a longer
    // name. The first fitting file wins, and an empty result means none fitted, which the caller
    // has to check.
    const std::regex re(pattern);
    for (const auto& f : assets::All().under("vendor/cellweave/")) {
        std::string name(f.path.substr(std::string_view("vendor/cellweave/").size()));
        if (std::regex_match(name, re)) return name;
    }
    return {};
}

// Gives the digest in the form the integrity attribute uses: the algorithm's name, a dash, then
// the hash in base64.
std::string sha384Base64(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha384(), nullptr);
    // Base64 needs four characters per started group of three bytes, so the 48 bytes of SHA-384
    // give 64. One more is for the NUL that EVP_EncodeBlock writes; n does not count it, so the
    // resize drops it.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, static_cast<int>(len));
    out.resize(static_cast<size_t>(n));
    return "sha384-" + out;
}

TEST(Cellweave, ServesEachKindWithItsTypeAndCaching) {
    const std::string js = bundleFile("cellweave-web-[0-9a-f]{16}\\.js");
    const std::string wasm = bundleFile("cellweave-web-[0-9a-f]{16}_bg\\.wasm");
    const std::string ico = bundleFile("cellweave-[0-9a-f]{16}\\.ico");
    ASSERT_FALSE(js.empty());
    ASSERT_FALSE(wasm.empty());
    ASSERT_FALSE(ico.empty());
    // "cellweave-web-" is 14 characters long, so this compares the 16 hex digits that follow it in
    // both names.
    EXPECT_EQ(js.substr(14, 16), wasm.substr(14, 16)) << "one build hash for the loader and the module";

    // The pages keep their names from build to build and have to be checked again each time. The
    // other names carry a hash, so those files may be kept for 604800 seconds, which is seven
    // days.
    constexpr const char* kPage = "no-cache, must-revalidate";
    constexpr const char* kHashed = "public, max-age=604800, immutable";
    // file is the bundle file the target must lead to. The bare folder gives index.html, a doubled
    // slash counts as one, and "/cellweave/../index.html" still gives the bundle's own page,
    // because a step upward stops at the bundle's root.
    struct Case {
        std::string target, file, type, cache;
    } cases[] = {
        {"/cellweave/", "index.html", "text/html; charset=utf-8", kPage},
        {"/cellweave/index.html", "index.html", "text/html; charset=utf-8", kPage},
        {"/cellweave//index.html", "index.html", "text/html; charset=utf-8", kPage},
        {"/cellweave/harness.html", "harness.html", "text/html; charset=utf-8", kPage},
        {"/cellweave/" + js, js, "text/javascript; charset=utf-8", kHashed},
        {"/cellweave/" + wasm, wasm, "application/wasm", kHashed},
        {"/cellweave/" + ico, ico, "image/x-icon", kHashed},
        {"/cellweave/../index.html", "index.html", "text/html; charset=utf-8", kPage},
    };
    auto h = handler();
    for (const auto& c : cases) {
        auto w = get(*h, c.target);
        ASSERT_EQ(w.status(), 200) << c.target;
        EXPECT_EQ(w.header().get("Content-Type"), c.type) << c.target;
        EXPECT_EQ(w.header().get("Cache-Control"), c.cache) << c.target;
        EXPECT_EQ(w.header().get("Content-Security-Policy"), kCellweavePolicy) << c.target;
        // One tag serves all the files: it comes from the version callback, not from the bytes of
        // the single file.
        EXPECT_EQ(w.header().get("ETag"), "\"0123456789abcdef\"") << c.target;
        EXPECT_FALSE(w.header().has("X-Frame-Options")) << c.target;
        const auto* f = assets::All().find("vendor/cellweave/" + c.file);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(w.body(), f->data) << c.target;
        EXPECT_EQ(w.header().get("Content-Length"), std::to_string(f->data.size())) << c.target;
    }
}

TEST(Cellweave, RefusesOtherFilesAndPathsOutsideTheBundle) {
    auto h = handler();
    // The steps upward reach neither the script outside the bundle nor the note within it. Names
    // are matched exactly: INDEX.HTML differs from index.html, "index" gets no extension added,
    // and a folder other than the root has no page.
    for (const char* target : {"/cellweave/PROVENANCE.md", "/cellweave/x.css", "/cellweave/nothing.js",
                               "/cellweave/../../js/cellweave-host.js", "/cellweave/../vendor/cellweave/PROVENANCE.md",
                               "/cellweave/sub/", "/cellweave/INDEX.HTML", "/cellweave/index", "/cellweave/.html"}) {
        auto w = get(*h, target);
        EXPECT_EQ(w.status(), 404) << target;
        EXPECT_EQ(w.body(), "404 page not found\n") << target;
    }
    EXPECT_NE(assets::All().find("vendor/cellweave/PROVENANCE.md"), nullptr)
        << "the note exists, it is just not served";
}

TEST(Cellweave, EntityTagIsTakenOnceAndConditionalRequestsGetTheWholeFile) {
    std::atomic<int> calls{0};
    auto h = handler(&calls);
    EXPECT_EQ(calls.load(), 0) << "not before first use";
    http::Request r = http::Request::make("GET", "/cellweave/index.html");
    // This equals the tag the handler sends, so a reply that honoured the condition would be a 304
    // without a body. The checks below expect 200 and the full page instead.
    r.headers.set("If-None-Match", "\"0123456789abcdef\"");
    http::ResponseWriter w;
    h->Assets(r, w);
    EXPECT_EQ(w.status(), 200);
    EXPECT_FALSE(w.body().empty());
    get(*h, "/cellweave/harness.html");
    // Two requests have been served by now, yet the callback ran once, so the version is kept
    // after its first use.
    EXPECT_EQ(calls.load(), 1);
}

TEST(Cellweave, PageIntegrityDigestsMatchTheBundleFiles) {
    const auto* index = assets::All().find("vendor/cellweave/index.html");
    ASSERT_NE(index, nullptr);
    // Copied into a std::string because sregex_iterator walks string iterators; the copy must live
    // as long as the matches that point into it.
    const std::string page(index->data);
    EXPECT_NE(page.find("Loading CellWeave&hellip;"), std::string::npos);
    // Link and script elements, and the early WebAssembly fetch.
    const std::regex link(R"re((?:href|src)="(cellweave-[^"]+)" integrity="([^"]+)")re");
    // Both patterns put the file name in group 1 and the digest in group 2, so one loop can serve
    // them. They depend on the page's exact spelling: integrity has to follow straight after href
    // or src, and the spaces in the fetch call count.
    const std::regex fetch(R"re(fetch\('(cellweave-[^']+)', \{ integrity: '([^']+)' \}\))re");
    std::set<std::string> checked;
    for (const std::regex* re : {&link, &fetch}) {
        for (std::sregex_iterator it(page.begin(), page.end(), *re), end; it != end; ++it) {
            const auto* f = assets::All().find("vendor/cellweave/" + (*it)[1].str());
            ASSERT_NE(f, nullptr) << (*it)[1];
            EXPECT_EQ(sha384Base64(f->data), (*it)[2].str()) << (*it)[1];
            // Notes the kind of use and the extension, such as "fetch .wasm", since the hashed
            // name changes. The set folds repeats, so the module preload and the script leave a
            // single "element .js".
            checked.insert(std::string(re == &link ? "element " : "fetch ") +
                           (*it)[1].str().substr((*it)[1].str().rfind('.')));
        }
    }
    // The loop checks just what the patterns find, so a pattern that no longer matched would pass
    // unnoticed. Comparing the exact set catches that, and also a new kind of file.
    EXPECT_EQ(checked, (std::set<std::string>{"element .ico", "element .js", "fetch .wasm"}))
        << "the icon, the module preload and script, and the WebAssembly fetch carry digests";
    // A fetch preload's digest is ignored by browsers (and warned about): none is left.
    EXPECT_EQ(page.find("rel=\"preload\""), std::string::npos);
}

TEST(Cellweave, DevelopmentFolderWinsOnlyWhenItHoldsABundle) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "with/vendor/cellweave");
    // index.html is the one file written here, so the 404 for harness.html below shows that gaps
    // are not filled from the embedded bundle.
    dir.write("with/vendor/cellweave/index.html", "<p>from disk</p>");
    std::filesystem::create_directories(dir.path() / "without/js");
    // Made before a folder is set and kept through both changes, which shows that the folder is
    // looked up for each request and not at creation.
    auto h = handler();

    assets::SetDiskFolder((dir.path() / "with").string());
    auto w = get(*h, "/cellweave/");
    EXPECT_EQ(w.body(), "<p>from disk</p>");
    EXPECT_EQ(get(*h, "/cellweave/harness.html").status(), 404) << "the disk bundle is the whole bundle";

    // This folder exists but has no vendor/cellweave inside, so the embedded bundle is served
    // again.
    assets::SetDiskFolder((dir.path() / "without").string());
    EXPECT_EQ(get(*h, "/cellweave/").body(), assets::All().find("vendor/cellweave/index.html")->data);
    // The setting would outlive this test, so it is cleared for those that follow.
    assets::SetDiskFolder("");
}

TEST(Cellweave, SmokePageFramesTheEngineAsTheCaller) {
    auto h = handler();
    // The address is escaped for the query first, and the link is then written into an HTML
    // attribute, hence the &amp;. In a+b "q"@x.test the real plus becomes %2B, which leaves + free
    // to mean the blank.
    struct Case {
        std::string email, frame;
    } cases[] = {
        {"", "src=\"/cellweave/index.html?host=parent\""},
        {"ann@example.test", "src=\"/cellweave/index.html?host=parent&amp;author=ann%40example.test\""},
        {"a+b \"q\"@x.test", "src=\"/cellweave/index.html?host=parent&amp;author=a%2Bb+%22q%22%40x.test\""},
    };
    for (const auto& c : cases) {
        http::Request r = http::Request::make("GET", "/cellweave-test");
        // Without an address no caller is set, and the author parameter must then be missing from
        // the frame's link.
        if (!c.email.empty()) auth::setCaller(r, c.email, c.email, false);
        http::ResponseWriter w;
        sendReply(w, *h->TestPage(r));
        EXPECT_EQ(w.status(), 200);
        EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(w.header().get("Cache-Control"), "no-store");
        const std::string body(w.body());
        EXPECT_NE(body.find("<title>CellWeave embed smoke test</title>"), std::string::npos);
        EXPECT_NE(body.find("<script src=\"/static/js/cellweave-test.js\" defer></script>"), std::string::npos);
        EXPECT_NE(
            body.find("<span id=\"cw-status\">waiting for cellweave:ready&hellip;</span><span id=\"cw-dirty\"></span>"),
            std::string::npos);
        EXPECT_NE(body.find("id=\"cw-frame\""), std::string::npos);
        EXPECT_NE(body.find(c.frame), std::string::npos) << c.email << "\n" << body;
    }
}

TEST(Cellweave, RoutesAreGuardedAndTheSmokePageIsTestOnly) {
    auto rows = cellweaveRoutes(handler());
    // The rows are read by index below, so a wrong count has to end the test here. The table
    // itself is checked and no request is sent.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].pattern, "/cellweave/");
    EXPECT_EQ(rows[0].guard, Guard::Session);
    EXPECT_FALSE(rows[0].testOnly);
    EXPECT_EQ(rows[1].pattern, "/cellweave-test");
    EXPECT_EQ(rows[1].guard, Guard::Session);
    EXPECT_TRUE(rows[1].testOnly);
}

}  // namespace
}  // namespace qv::web::cellweave_handlers_test
