/*
 * Calls static file handlers directly, with no socket: a request is built, the handler writes into
 * a ResponseWriter, and the test reads status, headers and body back from it. The fixture serves
 * an embedded tree below a prefix, and some tests wrap that handler in cacheStatic, which adds the
 * caching headers and the entity tag. Later tests check that a tree's version comes out equal
 * whether its files are embedded, copied to disk or fingerprinted by the build. The last one
 * serves a disk folder, whose files have a modification time.
 */
#include <gtest/gtest.h>

#include "embedded/http_fixture_static.hpp"
#include "embedded/http_fixture_walk_order.hpp"
#include "http/cache_static.hpp"
#include "http/file_server.hpp"
#include "http/http_date.hpp"
#include "http/ranges.hpp"
#include "support/test_env.hpp"

namespace qv::http::file_server_test {
namespace {

// Runs the handler to its end before returning, so the writer handed back holds the complete
// reply. Headers go in through set, so a name listed twice keeps its last value.
ResponseWriter get(const Handler& h, std::string_view target,
                   std::vector<std::pair<std::string, std::string>> headers = {}, std::string method = "GET") {
    Request r = Request::make(std::move(method), target);
    for (auto& [k, v] : headers) r.headers.set(k, v);
    ResponseWriter w;
    h(r, w);
    return w;
}

class StaticFiles : public ::testing::Test {
protected:
    // The prefix is taken off before the file server looks up the path, so the tests ask for
    // "/static/a.txt" while the tree holds "a.txt".
    Handler files = stripPrefix("/static/", fileServer(embeddedSource(embedded::http_fixture_static())));
};

TEST_F(StaticFiles, ServesFilesWithTypesFromExtensionOrSniffing) {
    // The last two targets have no extension, so their types have to come from the files' bytes.
    struct Case {
        const char* target;
        const char* type;
    } cases[] = {
        {"/static/a.txt", "text/plain; charset=utf-8"},
        {"/static/css/app.css", "text/css; charset=utf-8"},
        {"/static/img/logo", "image/png"},
        {"/static/notes", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        auto w = get(files, c.target);
        EXPECT_EQ(w.status(), 200) << c.target;
        EXPECT_EQ(w.header().get("Content-Type"), c.type) << c.target;
        EXPECT_EQ(w.header().get("Accept-Ranges"), "bytes");
        EXPECT_FALSE(w.header().has("Last-Modified")) << "embedded files carry no time";
    }
    EXPECT_EQ(get(files, "/static/a.txt").body(), "hello, static\n");
}

TEST_F(StaticFiles, FoldersIndexAndRedirects) {
    auto docs = get(files, "/static/docs/");
    EXPECT_EQ(docs.status(), 200);
    EXPECT_EQ(docs.body(), "<!doctype html><title>docs</title>\n");

    // The locations are relative, so the file server need not know which prefix was stripped.
    // Against "/static/docs", "docs/" resolves to "/static/docs/"; against "/static/a.txt/",
    // "../a.txt" resolves to "/static/a.txt". The query has to survive the redirect, as "?v=1"
    // does.
    struct Case {
        const char* target;
        const char* location;
    } redirects[] = {
        {"/static/docs", "docs/"},
        {"/static/css?v=1", "css/?v=1"},
        {"/static/a.txt/", "../a.txt"},
        {"/static/docs/index.html", "./"},
    };
    for (const auto& c : redirects) {
        auto w = get(files, c.target);
        EXPECT_EQ(w.status(), 301) << c.target;
        EXPECT_EQ(w.header().get("Location"), c.location) << c.target;
    }

    // The top folder has no index page, so it is listed, with a slash after folder names. The
    // whole page is compared: a file added at the top of the fixture changes this text.
    auto top = get(files, "/static/");
    EXPECT_EQ(top.status(), 200);
    EXPECT_EQ(top.header().get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(top.body(),
              "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
              "<a href=\"a.txt\">a.txt</a>\n<a href=\"css/\">css/</a>\n<a href=\"docs/\">docs/</a>\n"
              "<a href=\"img/\">img/</a>\n<a href=\"notes\">notes</a>\n<a href=\"range.txt\">range.txt</a>\n</pre>\n");
}

TEST_F(StaticFiles, MissingFilesAnswer404WithoutCachingHeaders) {
    Handler cached = cacheStatic(files, "\"qv-0123456789abcdef\"");
    for (const char* target : {"/static/missing.js", "/static/css/nope/x", "/static/../a.txt/x"}) {
        Request r = Request::make("GET", target);
        ResponseWriter w;
        // Set before the handler runs, to show that a 404 also drops caching headers it did not
        // set itself. Left in place, they could let a client keep the "not found" answer.
        w.header().set("Last-Modified", "set by an outer layer");
        cached(r, w);
        EXPECT_EQ(w.status(), 404) << target;
        EXPECT_EQ(w.body(), "404 page not found\n");
        for (const char* h : {"Cache-Control", "ETag", "Last-Modified", "Content-Encoding"})
            EXPECT_FALSE(w.header().has(h)) << target << " " << h;
    }
    EXPECT_EQ(get(files, "/other/a.txt").status(), 404);  // outside the prefix
}

TEST_F(StaticFiles, ByteRanges) {
    // The file is 20 bytes long, so "-5" means bytes 15 to 19, and "18-100" is cut at 19. A
    // well-formed range past the end answers 416 and tells the size; a malformed one answers 416
    // with no Content-Range, which reads here as an empty string.
    struct Case {
        const char* range;
        int status;
        const char* body;
        const char* contentRange;
    } cases[] = {
        {"bytes=0-3", 206, "0123", "bytes 0-3/20"},
        {"bytes=10-", 206, "abcdefghij", "bytes 10-19/20"},
        {"bytes=-5", 206, "fghij", "bytes 15-19/20"},
        {"bytes=18-100", 206, "ij", "bytes 18-19/20"},
        {"bytes=30-40", 416, "invalid range: failed to overlap\n", "bytes */20"},
        {"bytes=5-2", 416, "invalid range\n", ""},
        {"items=0-1", 416, "invalid range\n", ""},
        {"bytes=0-19,0-19", 200, "0123456789abcdefghij", ""},  // more than the file: ignored
    };
    for (const auto& c : cases) {
        auto w = get(files, "/static/range.txt", {{"Range", c.range}});
        EXPECT_EQ(w.status(), c.status) << c.range;
        EXPECT_EQ(w.body(), c.body) << c.range;
        EXPECT_EQ(w.header().get("Content-Range"), c.contentRange) << c.range;
    }
    // Two ranges of 2 bytes each stay below the file's 20, so they are sent as parts instead of
    // being ignored.
    auto multi = get(files, "/static/range.txt", {{"Range", "bytes=0-1,5-6"}});
    EXPECT_EQ(multi.status(), 206);
    // The first 31 characters reach just past "boundary="; the boundary itself is left open.
    EXPECT_EQ(multi.header().get("Content-Type").substr(0, 31), "multipart/byteranges; boundary=");
    EXPECT_NE(multi.body().find("Content-Range: bytes 5-6/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56"),
              std::string_view::npos);
}

// If-Range makes the range conditional on the tag that cacheStatic gives. With another tag the
// client holds part of a different version, and joining two new bytes to it would corrupt the
// file, so the full 20 bytes come with 200.
TEST_F(StaticFiles, IfRangeWithAnotherTagServesTheWholeFile) {
    Handler cached = cacheStatic(files, "\"qv-aaaaaaaaaaaaaaaa\"");
    auto same = get(cached, "/static/range.txt", {{"Range", "bytes=0-1"}, {"If-Range", "\"qv-aaaaaaaaaaaaaaaa\""}});
    EXPECT_EQ(same.status(), 206);
    auto other = get(cached, "/static/range.txt", {{"Range", "bytes=0-1"}, {"If-Range", "\"qv-bbbbbbbbbbbbbbbb\""}});
    EXPECT_EQ(other.status(), 200);
    EXPECT_EQ(other.body().size(), 20u);
}

TEST(CacheStatic, EtagMatchRules) {
    const std::string etag = "\"qv-0123456789abcdef\"";
    // The comparison is weak: a leading "W/" is skipped, but just in upper case. The quotes belong
    // to the tag, and its letters are compared by case. A list matches if one entry does, with
    // spaces around the commas ignored.
    struct Case {
        std::string header;
        bool match;
    } cases[] = {
        {"*", true},
        {"  *  ", true},
        {etag, true},
        {"W/" + etag, true},
        {"\"old\", " + etag, true},
        {"\"old\" ,  W/" + etag + " , \"x\"", true},
        {"\"qv-ffffffffffffffff\"", false},
        {"qv-0123456789abcdef", false},  // without its quotes
        {"\"QV-0123456789ABCDEF\"", false},
        {"w/" + etag, false},
    };
    for (const auto& c : cases) EXPECT_EQ(etagMatch(c.header, etag), c.match) << c.header;
}

TEST(CacheStatic, SetsCachingAndAnswersRevalidationWith304) {
    const std::string etag = assetETag("0123456789abcdef");
    EXPECT_EQ(etag, "\"qv-0123456789abcdef\"");
    // Counts the runs of the inner handler. It is captured by reference, so copies of the handler
    // held by the wrapper still add to this variable.
    int served = 0;
    Handler files = [&](Request&, ResponseWriter& w) {
        ++served;
        w.write("asset");
    };
    Handler h = cacheStatic(files, etag);

    auto full = get(h, "/static/x.js");
    EXPECT_EQ(full.status(), 200);
    EXPECT_EQ(full.header().get("Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(full.header().get("ETag"), etag);

    for (std::string inm : {etag, "W/" + etag, std::string("*")}) {
        Request r = Request::make("GET", "/static/x.js");
        r.headers.set("If-None-Match", inm);
        ResponseWriter w;
        // A length left from an earlier layer would describe a body that a 304 does not have, so
        // it must be gone afterwards.
        w.header().set("Content-Length", "99");
        h(r, w);
        EXPECT_EQ(w.status(), 304) << inm;
        EXPECT_EQ(w.body(), "");
        EXPECT_FALSE(w.header().has("Content-Length"));
        EXPECT_EQ(w.header().get("Cache-Control"), "public, max-age=86400");
        EXPECT_EQ(w.header().get("ETag"), etag);
    }
    // The one run is the first full reply; the three revalidations were answered by the wrapper
    // alone.
    EXPECT_EQ(served, 1);
    EXPECT_EQ(get(h, "/static/x.js", {{"If-None-Match", "\"qv-older\""}}).status(), 200);
}

TEST(AssetVersion, FingerprintsPathsAndBytesInWalkOrder) {
    // C++ has no arrays of length zero, so one unused element stands here and the tree is given a
    // count of 0.
    static const embed::File kNone[] = {{"", {}}};
    EXPECT_EQ(assetVersion(*embeddedSource(embed::Tree(kNone, 0))), "e3b0c44298fc1c14");

    // The same files on disk and embedded give the same version.
    testing::TempDir dir;
    auto& tree = embedded::http_fixture_static();
    for (const auto& f : tree.files()) {
        // Parent folders come first, since the tree has nested paths such as "css/app.css".
        std::filesystem::create_directories((dir.path() / std::string(f.path)).parent_path());
        dir.write(std::string(f.path), std::string(f.data));
    }
    const std::string embeddedVersion = assetVersion(*embeddedSource(tree));
    EXPECT_EQ(embeddedVersion.size(), 16u);
    // Equal versions mean that neither the kind of source nor the files' times enter the
    // fingerprint.
    EXPECT_EQ(assetVersion(*diskSource(dir.path().string())), embeddedVersion);

    // A folder name that sorts before a file sharing its prefix is walked first
    // ("css" < "css.txt"), unlike a plain sort of the full paths.
    dir.write("css.txt", "x");
    const std::string withFile = assetVersion(*diskSource(dir.path().string()));
    EXPECT_NE(withFile, embeddedVersion);
    // Same path, one byte changed: the contents count as well as the names.
    dir.write("css.txt", "y");
    EXPECT_NE(assetVersion(*diskSource(dir.path().string())), withFile);
}

// The build computes an embedded tree's fingerprint (folders before the files that share their
// prefix, "Z" before "a", an empty file, nested folders): it must be what walking it gives.
TEST(AssetVersion, BuiltFingerprintIsTheWalkedOne) {
    for (const embed::Tree* tree : {&embedded::http_fixture_walk_order(), &embedded::http_fixture_static()}) {
        ASSERT_EQ(tree->digest().size(), 64u);
        // A tree built from the same files without a digest makes assetVersion walk them. Without
        // this the test would compare the built digest with itself.
        const embed::Tree unfingerprinted(tree->files().data(), tree->files().size());
        ASSERT_TRUE(unfingerprinted.digest().empty());
        const std::string walked = assetVersion(*embeddedSource(unfingerprinted));
        EXPECT_EQ(assetVersion(*embeddedSource(*tree)), walked);
        // The version is the first 16 of the digest's 64 characters.
        EXPECT_EQ(tree->digest().substr(0, 16), walked);

        testing::TempDir dir;
        for (const auto& f : tree->files()) {
            std::filesystem::create_directories((dir.path() / std::string(f.path)).parent_path());
            dir.write(std::string(f.path), std::string(f.data));
        }
        // The file system lists a folder in no fixed order, so this also needs the disk walk to
        // sort its entries as the build does.
        EXPECT_EQ(assetVersion(*diskSource(dir.path().string())), walked);
    }
}

TEST(DiskFiles, CarryLastModifiedAndHonourIfModifiedSince) {
    testing::TempDir dir;
    dir.write("app.js", "console.log(1)");
    Handler files = fileServer(diskSource(dir.path().string()));
    auto w = get(files, "/app.js");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.header().get("Content-Type"), "text/javascript; charset=utf-8");
    std::string lastModified(w.header().get("Last-Modified"));
    ASSERT_TRUE(parseHTTPDate(lastModified).has_value()) << lastModified;
    // HTTP dates hold whole seconds. The file's time has to be compared without its fraction, or a
    // file saved half a second past the full second would look newer than its own Last-Modified.
    EXPECT_EQ(get(files, "/app.js", {{"If-Modified-Since", lastModified}}).status(), 304);
    EXPECT_EQ(get(files, "/app.js", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status(), 200);
    EXPECT_EQ(get(files, "/gone.js").status(), 404);
}

}  // namespace
}  // namespace qv::http::file_server_test
