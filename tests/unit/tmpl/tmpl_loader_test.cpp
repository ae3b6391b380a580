#include <gtest/gtest.h>

#include "tmpl/funcs.hpp"
#include "tmpl/loader.hpp"
#include "tmpl/template.hpp"

namespace tmpl_loader_tests {
using namespace qv::tmpl;

namespace {

size_t count(const std::string& s, std::string_view what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) ++n;
    return n;
}

constexpr std::string_view kShell =
    "<!DOCTYPE html>\n<html class=\"{{darkModeClass .DarkMode}}\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<link rel=\"stylesheet\" href=\"/static/css/tailwind.css?v=3\" media=\"all\"><title>Quorvane</title>\n"
    "<script type=\"application/json\" id=\"qv-user-email\">{{.Email}}</script>\n"
    "</head>\n<body>\n<!-- qv-passkey-start --><button>Passkey</button><!-- qv-passkey-end -->\n"
    "<main>{{.Content}}</main>\n<script>\nvar a = 1;\n// qv-passkey-js-start\nregisterPasskey();\n"
    "// qv-passkey-js-end\nwindow.__quorvaneIsAdmin = {{.IsAdmin}};\n</script>\n</body>\n</html>\n";

const qv::embed::File kFiles[] = {
    {"layouts/base.html", kShell},
    {"partials/list.html", "{{define \"list\"}}<ul></ul>{{end}}"},
};
const qv::embed::Tree kTree(kFiles, 2);

}  // namespace

TEST(TemplateLoader, StripRegionRemovesEveryCompleteRegion) {
    EXPECT_EQ(stripRegion("a[x]b[y]c", "[", "]"), "abc");
    EXPECT_EQ(stripRegion("a[x]b[y", "[", "]"), "ab[y");  // no end: the rest stays
    EXPECT_EQ(stripRegion("a]b[c]d", "[", "]"), "a]bd");  // an end before the start is not one
    EXPECT_EQ(stripRegion("plain", "[", "]"), "plain");
    EXPECT_EQ(stripPasskeyUI("1<!-- qv-passkey-start -->2<!-- qv-passkey-end -->3<!-- qv-passkey-start -->4"
                             "<!-- qv-passkey-end -->5// qv-passkey-js-start\nx\n// qv-passkey-js-end\n6"),
              "135\n6");
}

TEST(TemplateLoader, BodyMirrorGoesRightAfterTheFirstHead) {
    EXPECT_EQ(kBodyMirrorScript.size(), 742u);  // the page flag is __qvBodyMirrorInstalled
    EXPECT_TRUE(kBodyMirrorScript.starts_with("<script>"));
    EXPECT_TRUE(kBodyMirrorScript.ends_with("</script>"));
    EXPECT_EQ(injectBodyMirror("<div>content</div>"), "<div>content</div>");
    std::string doc = injectBodyMirror("<html><head><title>x</title></head><head></html>");
    EXPECT_EQ(doc, "<html><head>\n" + std::string(kBodyMirrorScript) + "<title>x</title></head><head></html>");
}

TEST(TemplateLoader, StylesheetLinkBecomesAnInlineStyle) {
    const char* css = "body{margin:0}";
    EXPECT_EQ(
        inlineStylesheet("<head><link rel=\"stylesheet\" href=\"/static/css/tailwind.css?v=1\" id=\"s\"><b>", css),
        "<head><style>\nbody{margin:0}\n</style><b>");
    EXPECT_EQ(inlineStylesheet("<link rel=\"stylesheet\" href=\"/static/css/other.css\">", css),
              "<link rel=\"stylesheet\" href=\"/static/css/other.css\">");
    EXPECT_EQ(inlineStylesheet("<link rel=\"stylesheet\" href=\"/static/css/tailwind.css", css),
              "<link rel=\"stylesheet\" href=\"/static/css/tailwind.css");
    // Only the first link is replaced.
    std::string two =
        "<link rel=\"stylesheet\" href=\"/static/css/tailwind.css\">"
        "<link rel=\"stylesheet\" href=\"/static/css/tailwind.css\">";
    EXPECT_EQ(count(inlineStylesheet(two, css), "<style>"), 1u);
}

TEST(TemplateLoader, LoadsAFullPageReadyToRender) {
    auto missing = loadTemplate(kTree, "pages/nope.html", "");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message,
              "failed to load template pages/nope.html: open pages/nope.html: file does not exist");

    auto content = loadTemplate(kTree, "partials/list.html", "p{}");
    ASSERT_TRUE(content.ok());
    EXPECT_EQ(content.value(), "{{define \"list\"}}<ul></ul>{{end}}");

    auto shell = loadTemplate(kTree, "layouts/base.html", ".x{color:red}");
    ASSERT_TRUE(shell.ok());
    const std::string& text = shell.value();
    EXPECT_EQ(count(text, "<style>\n.x{color:red}\n</style>"), 1u);
    EXPECT_EQ(count(text, "tailwind.css"), 0u);
    EXPECT_EQ(count(text, "__qvBodyMirrorInstalled = true"), 1u);
    EXPECT_EQ(text.find("<head>\n" + std::string(kBodyMirrorScript)), text.find("<head>"));
    EXPECT_EQ(count(text, "asskey"), 0u);

    // The loaded page is a valid template with the injected script in its head.
    auto set = Set::parse("shell", text, templateFuncs());
    ASSERT_TRUE(set.ok()) << set.error().message;
    auto page = set->render("shell", Value::record({{"DarkMode", true},
                                                    {"Email", "ada@example.com"},
                                                    {"Content", Value::html("<p>hi</p>")},
                                                    {"IsAdmin", false}}));
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_NE(page->find("<html class=\"dark\">"), std::string::npos);
    EXPECT_NE(page->find("id=\"qv-user-email\">\"ada@example.com\"</script>"), std::string::npos);
    EXPECT_NE(page->find("<main><p>hi</p></main>"), std::string::npos);
    EXPECT_NE(page->find("window.__quorvaneIsAdmin =  false ;"), std::string::npos);
}

}  // namespace tmpl_loader_tests
