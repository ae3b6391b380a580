// The suite window's page rewrite on page bytes: a table of pages and the exact bytes they
// become, then the loader, start-route script and gunzip on their own.
#include "desktop/hosted/rewrite.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace qv::desktop::hosted::hosted_rewrite_test {
namespace {

// Used as the mirror argument and repeated in the expected bytes, so each case shows exactly where
// the mirror lands. It holds the text X-QV-Body-Mirror, which is also what the page in the "no
// second mirror" case already contains.
const std::string kMirror = "<script>/*X-QV-Body-Mirror*/</script>";

// Takes the loader text from the code under test, so the expected pages follow an edit to the
// script. The copy into a std::string is what lets the cases join it with +.
std::string loader() { return std::string(loaderScript()); }

// Overlapping matches count, because the search resumes one byte after the start of the last hit:
// "aa" is found twice in "aaa".
size_t count(std::string_view hay, std::string_view needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

// One row of the table. The wanted text is the whole output page, so a stray newline or a lost
// space fails the case as surely as a wrong link.
struct Case {
    const char* name;
    std::string page;
    std::string want;
};

TEST(HostedRewrite, PagesBecomeTheseBytes) {
    const std::string L = loader();
    // Each insertion goes right after the head tag and brings its own leading line feed, which is
    // why a page with both reads head, line feed, mirror, line feed, loader, and a page with one
    // of them has a single line feed. The link cases also fix attribute order: href comes first,
    // then the extended onclick, then the other attributes in their old order. A removed target
    // takes the space before it along.
    const Case cases[] = {
        {"empty page", "", ""},
        {"fragment without head passes byte for byte",
         "<div><a href=\"/notes\" onclick=\"toggleNavSwitcher()\" target=\"_blank\">N</a>"
         "<!-- qv-passkey-start -->pk<!-- qv-passkey-end -->var QV_DESKTOP = false;</div>",
         "<div><a href=\"/notes\" onclick=\"toggleNavSwitcher()\" target=\"_blank\">N</a>"
         "<!-- qv-passkey-start -->pk<!-- qv-passkey-end -->var QV_DESKTOP = false;</div>"},
        {"fragment with a header element gets flags, targets, links and regions but no insertions",
         "<header>var QV_DESKTOP = false;<a href=\"/chat\" onclick=\"toggleNavSwitcher()\">C</a>"
         "<a href=\"x\" target=\"_blank\">x</a><!-- qv-passkey-start -->pk<!-- qv-passkey-end --></header>",
         "<header>var QV_DESKTOP = true;<a href=\"/chat\" onclick=\"toggleNavSwitcher();qvSuiteLaunch('chat');return "
         "false;\">C</a><a href=\"x\">x</a></header>"},
        {"only the first desktop flag turns true", "<head></head>var QV_DESKTOP = false; var QV_DESKTOP = false;",
         "<head>\n" + kMirror + "\n" + L + "</head>var QV_DESKTOP = true; var QV_DESKTOP = false;"},
        {"spaced form wins over the compact one", "<head></head>var QV_DESKTOP=false; var QV_DESKTOP = false;",
         "<head>\n" + kMirror + "\n" + L + "</head>var QV_DESKTOP=false; var QV_DESKTOP = true;"},
        {"compact forms of both flags", "<head></head>var QV_DESKTOP=false;window.QV_COMPOSE_DESKTOP=false;",
         "<head>\n" + kMirror + "\n" + L + "</head>var QV_DESKTOP=true;window.QV_COMPOSE_DESKTOP=true;"},
        {"blank targets of every quoting, in tags and script alike",
         "<head></head><a target=\"_blank\"> <a target='_blank'> <b target=_blank> s=' target=\"_blank\"'",
         "<head>\n" + kMirror + "\n" + L + "</head><a> <a> <b> s=''"},
        {"a sibling link keeps its attributes after the new onclick",
         "<head></head><a href=\"/notes\" class=\"nav\" onclick=\"toggleNavSwitcher()\" data-x=\"1\">",
         "<head>\n" + kMirror + "\n" + L +
             "</head><a href=\"/notes\" onclick=\"toggleNavSwitcher();qvSuiteLaunch('notes');return false;\" "
             "class=\"nav\" data-x=\"1\">"},
        {"a mailbox link launches mail",
         "<head></head><a  href=\"/mailbox/a%40b.c/inbox\" onclick=\"toggleNavSwitcher()\" target=\"_blank\" id=\"m\">",
         "<head>\n" + kMirror + "\n" + L +
             "</head><a href=\"/mailbox\" onclick=\"toggleNavSwitcher();qvSuiteLaunch('mail');return false;\" id=\"m\">"},
        {"links without the exact onclick, or below an application, stay",
         "<head></head><a href=\"/notes\" onclick=\"toggleNavSwitcher(1)\"><a href=\"/notes/x\" "
         "onclick=\"toggleNavSwitcher()\"><a href=\"/files\" onclick=\"toggleNavSwitcher()\">",
         "<head>\n" + kMirror + "\n" + L +
             "</head><a href=\"/notes\" onclick=\"toggleNavSwitcher(1)\"><a href=\"/notes/x\" "
             "onclick=\"toggleNavSwitcher()\"><a href=\"/files\" onclick=\"toggleNavSwitcher()\">"},
        {"a page that loads the bridge gets no loader",
         "<head><script src=\"/static/js/qv-suite-bridge.js\"></script></head>",
         "<head>\n" + kMirror + "<script src=\"/static/js/qv-suite-bridge.js\"></script></head>"},
        {"a page that already mirrors bodies gets no second mirror",
         "<head><script>h['X-QV-Body-Mirror']</script></head>",
         "<head>\n" + L + "<script>h['X-QV-Body-Mirror']</script></head>"},
        {"a head with attributes gets the loader after its > and no mirror",
         "<html><head lang=\"en\"><title>t</title></head>",
         "<html><head lang=\"en\">\n" + L + "<title>t</title></head>"},
        {"two passkey regions of each kind go",
         "<head></head>a<!-- qv-passkey-start -->1<!-- qv-passkey-end -->b<!-- qv-passkey-start -->2<!-- "
         "qv-passkey-end -->c<script>// qv-passkey-js-start\nx()\n// qv-passkey-js-end\n</script>",
         "<head>\n" + kMirror + "\n" + L + "</head>abc<script>\n</script>"},
        {"a region without its end stays to the end of the page",
         "<head></head>a<!-- qv-passkey-start -->1<!-- qv-passkey-end -->b<!-- qv-passkey-start -->tail",
         "<head>\n" + kMirror + "\n" + L + "</head>ab<!-- qv-passkey-start -->tail"},
        {"an end marker before its start stays", "<head></head><!-- qv-passkey-end -->x<!-- qv-passkey-start -->",
         "<head>\n" + kMirror + "\n" + L + "</head><!-- qv-passkey-end -->x<!-- qv-passkey-start -->"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
    // which row failed.
    for (const auto& c : cases) EXPECT_EQ(RewriteHTML(c.page, kMirror), c.want) << c.name;
}

TEST(HostedRewrite, EmptyMirrorScriptSkipsTheMirrorStep) {
    // With no mirror there is one line feed between the head tag and the loader. A second one
    // would mean the step still ran and inserted an empty script.
    EXPECT_EQ(RewriteHTML("<head></head>", ""), "<head>\n" + loader() + "</head>");
}

TEST(HostedRewrite, LoaderLoadsRuntimeBridgeAndBannerInOrder) {
    const std::string L = loader();
    // These needles include the quotes, the version queries and the second argument, so raising a
    // version number in the loader means changing it here too.
    const size_t runtime = L.find("'/static/js/desktop-runtime.js',true");
    const size_t bridge = L.find("'/static/js/qv-suite-bridge.js?v=14'");
    const size_t banner = L.find("'/static/js/desktop-update.js?v=1'");
    // The three presence checks must stop the test before the order is compared. npos is the
    // largest size_t, so a missing banner would otherwise pass as coming after the bridge.
    ASSERT_NE(runtime, std::string::npos);
    ASSERT_NE(bridge, std::string::npos);
    ASSERT_NE(banner, std::string::npos);
    EXPECT_LT(runtime, bridge);
    EXPECT_LT(bridge, banner);
    // rfind with position 0 can match only at the very start, which makes it a starts-with test.
    EXPECT_EQ(L.rfind("<script>", 0), 0u);
    // The needle leaves off the closing bracket so that a script tag with attributes would be
    // counted as well.
    EXPECT_EQ(count(L, "<script"), 1u);
}

TEST(HostedRewrite, StartRouteGoesBeforeMirrorAndLoader) {
    // The route is injected into a page that is already rewritten. Because it too goes directly
    // after the head tag, it lands ahead of the mirror and runs first. Its own trailing line feed
    // meets the leading one of the mirror, hence the two in the expected text.
    const std::string page = injectStartRoute(RewriteHTML("<html><head></head></html>", kMirror), "/chat");
    EXPECT_EQ(page, "<html><head><script>window.__qvSuiteStartRoute = \"/chat\";</script>\n\n" + kMirror + "\n" +
                        loader() + "</head></html>");
    // Only a bare head tag is an insertion point for the route; a head with attributes leaves the
    // page unchanged.
    EXPECT_EQ(injectStartRoute("<head lang=\"x\">", "/chat"), "<head lang=\"x\">");
    // Nothing in a route can end the script element.
    const std::string hostile = injectStartRoute("<head>", "/x\"</script><script>alert(1)//\\");
    // The single closing tag is the one that ends the injected script. The one inside the route
    // must have been turned into escapes, or the count would be 2.
    EXPECT_EQ(count(hostile, "</script>"), 1u);
    EXPECT_NE(hostile.find("\\\"\\u003c/script\\u003e"), std::string::npos);
    EXPECT_NE(hostile.find("\\\\"), std::string::npos);
}

TEST(HostedRewrite, TheRedirectPageGetsLoaderAndMirror) {
    // A doctype and a line feed before the html tag must not hide the head. The input names no
    // bridge script, so the one occurrence counted below comes from the loader.
    const std::string page = RewriteHTML("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head>", kMirror);
    EXPECT_EQ(count(page, kMirror), 1u);
    EXPECT_EQ(count(page, std::string(kBridgeScriptName)), 1u);
}

std::string gzipOf(std::string_view text) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of the zlib
    // ones.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can write the
    // whole stream without a loop that grows the buffer.
    std::string out(deflateBound(&zs, text.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    // Cuts the buffer to the bytes really written. Left in place, the unused zeros would follow
    // the gzip member as trailing data.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

TEST(HostedGunzip, DecodesWholeBodiesAndRefusesTheRest) {
    // The long run of one letter compresses to very little, so the decoder has to produce far more
    // bytes than it is given.
    const std::string page = "<html><head></head><body>" + std::string(100000, 'x') + "</body></html>";
    const std::string gz = gzipOf(page);
    EXPECT_EQ(gunzip(gz).value(), page);
    EXPECT_EQ(gunzip(gz + gzipOf("tail")).value(), page + "tail");  // members concatenated

    struct Bad {
        const char* name;
        std::string bytes;
    } bad[] = {
        {"not gzip", "<html>plain</html>"},
        {"cut short", gz.substr(0, gz.size() / 2)},
        {"empty", ""},
        {"bad checksum", gz.substr(0, gz.size() - 8) + std::string(8, '\x01')},
    };
    for (const auto& b : bad) {
        auto r = gunzip(b.bytes);
        ASSERT_FALSE(r) << b.name;
        // Only the prefix is fixed, so the detail after it may differ from one kind of failure to
        // the next.
        EXPECT_EQ(r.error().message.rfind("gunzip: ", 0), 0u) << b.name << ": " << r.error().message;
    }
}

TEST(HostedGunzip, StopsAtTheCapInsteadOfGrowing) {
    const std::string bomb = gzipOf(std::string(3u << 20, '\0'));  // 3 MiB from a few KiB
    auto r = gunzip(bomb, 1u << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "gunzip: decoded body exceeds 64 MiB");
    // The limit is inclusive: 3 MiB of output passes under a cap of exactly 3 MiB.
    EXPECT_TRUE(gunzip(bomb, 3u << 20));
}

}  // namespace
}  // namespace qv::desktop::hosted::hosted_rewrite_test
