#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "html/detail.hpp"
#include "html/html.hpp"
#include "html/policy.hpp"
#include "unit/html/dom_check.hpp"
#include "unit/html/hostile_corpus.hpp"

namespace qv::html::html_sanitize_test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kTarget = " target=\"_blank\" rel=\"noopener noreferrer\"";

// Every hostile case, both mail modes: the output read back by an HTML5 parser holds only
// what the mail rules allow, and cleaning it again changes nothing (a browser's re-parse of
// our output builds the tree we wrote, so no mutation can bring anything back).
TEST(MailSanitizer, HostileCorpusLeavesOnlyAllowedMarkup) {
    for (const auto& c : htmltest::hostileCorpus()) {
        for (bool noImages : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (noImages ? " (no images)" : ""));
            std::string out = noImages ? safeHTMLNoImages(c.html) : safeHTMLWithCID(c.html, {});
            EXPECT_THAT(htmltest::mailViolations(out, {noImages}), IsEmpty()) << out;
            const Policy& p = noImages ? mailPolicyNoImages() : mailPolicy();
            EXPECT_EQ(Sanitize(p, out), out);
            std::string lower = htmltest::lowerNoSpace(out);
            for (const char* t : {"<script", "<svg", "<math", "<style", "<iframe", "<object", "<noscript"})
                EXPECT_THAT(lower, Not(HasSubstr(std::string(t)))) << out;
        }
    }
}

TEST(MailSanitizer, KeepsHarmlessMarkupAndRemovesTheRest) {
    struct Case {
        const char* in;
        std::string out;
    };
    const std::string t(kTarget);
    const Case cases[] = {
        {"<p>a</p><script>alert(1)</script><p>b</p>", "<p>a</p><p>b</p>"},
        {"<img src=x onerror=alert(1)>", ""},  // left bare, it goes
        // Relative image sources reach this server with the reader's session: only the
        // inline-image downloads pass.
        {"<img src=\"/api/attachments/12\">", "<img src=\"/api/attachments/12\">"},
        {"<img src=\"/api/chat/channels/3/messages\"><img src=\"../inbox/5\"><img src=\"/api/attachments/1/x\">", ""},
        {"<a href=\"javascript:alert(1)\">j</a>", "j"},
        {"<a href=\"page.html\" target=\"_self\" rel=\"opener\">x</a>", "<a href=\"page.html\"" + t + ">x</a>"},
        {"<a HREF=\"https://example.com/a?b=1&amp;c=2\">x</a>",
         "<a href=\"https://example.com/a?b=1&amp;c=2\"" + t + ">x</a>"},
        {"<a href=\"mailto:x@example.com\">m</a>", "<a href=\"mailto:x@example.com\"" + t + ">m</a>"},
        {"<a href=\"cid:x\">c</a>", "c"},
        {"<a name=\"top\" href=\"data:x\">n</a>", "n"},
        {"<img src=\"data:image/png,x\" alt=\"a\">", "<img alt=\"a\">"},
        {"<div title='\"><script>alert(1)</script>'>t</div>",
         "<div title=\"&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">t</div>"},
        {"a < b & c > \"d\" 'e'", "a &lt; b &amp; c &gt; &#34;d&#34; &#39;e&#39;"},
        {"x<svg><script>alert(1)</script><text>svg text</text></svg>y", "xy"},
        {"<math><mi>m</mi></math>z", "z"},
        {"<xmp><img src=x onerror=alert(1)></xmp>", ""},
        {"<p>tab\tnl\nctl\x01\x7f&#1;end</p>", "<p>tab\tnl\nctl\uFFFD\uFFFDend</p>"},
        {"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>", ""},
        {"<template><b>t</b></template>k", "k"},
        {"<form action=/x><input name=q value=v>text<button>go</button></form>", "textgo"},
        {"<custom-el data-x=1>kept text</custom-el>", "kept text"},
        {"<!-- note --><b>b</b>", "<b>b</b>"},
        {"<p data-x=\"1\" id=\"a\" onclick=\"x()\">p</p>", "<p id=\"a\">p</p>"},
        {"<br class=\"x\" style=\"color:red\">", "<br>"},
        {"<font face=\"Arial\" size=\"2\" color=\"red\">f</font>",
         "<font face=\"Arial\" size=\"2\" color=\"red\">f</font>"},
        {"<table border=\"1.5e2\" cellpadding=\"x\" cellspacing=\"-2\"><tr><td colspan=\"2x\" rowspan=\"3\">c</td></tr></table>",
         "<table border=\"1.5e2\" cellspacing=\"-2\"><tbody><tr><td rowspan=\"3\">c</td></tr></tbody></table>"},
        {"<img width=\"50%\" height=\"10px\" alt=\"a\">", "<img width=\"50%\" alt=\"a\">"},
        {"<img src=\"cid:logo.png\">", ""},
        {"<img srcset=\"/api/attachments/1 1x, https://img.example.com/b.png 2x\">",
         "<img srcset=\"/api/attachments/1 1x, https://img.example.com/b.png 2x\">"},
        {"<img srcset=\"/api/attachments/1 1x, data:image/png,xx 2x\">", ""},
        {"<img srcset=\"/a.png 1x\">", ""},
        {"<div style=\"color:red;background:url(x.png);font-weight:bold\">s</div>",
         "<div style=\"color:red;font-weight:bold\">s</div>"},
        {"<div style=\"position:fixed;top:0\">o</div>", "<div style=\"top:0\">o</div>"},
        {"<div style=\"position:relative\">r</div>", "<div style=\"position:relative\">r</div>"},
        {"<div style=\"width:expression(alert(1))\">e</div>", "<div>e</div>"},
        {"<span style=\"font-family:'a;b'; color:blue\">q</span>",
         "<span style=\"font-family:&#39;a;b&#39;; color:blue\">q</span>"},
        {"<p>unclosed <b>bold <i>both</p>after", "<p>unclosed <b>bold <i>both</i></b></p><b><i>after</i></b>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(sanitizeMail(c.in), c.out);
    }
}

TEST(MailSanitizer, NoImagesHoldsBackEveryRemoteSource) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"<img src=\"http://t.example/1.png\">", ""},
        {"<img SRC=\"HTTPS://t.example/2.png\">", ""},
        {"<img src=http://t.example/3.png alt=x>", "<img alt=\"x\">"},
        {"<img src='//t.example/4.png'>", ""},
        {"<img src=\"/\\t.example/5.png\">", ""},
        {"<img src=\" \thttp://t.example/6.png\">", ""},
        {"<img src=\"&#104;ttp://t.example/7.png\">", ""},
        {"<img srcset=\"/api/attachments/1 1x, http://t.example/8.png 2x\">", ""},
        {"<img src=\"cid:logo.png\">", ""},
        {"<img src=\"/api/attachments/5\">", "<img src=\"/api/attachments/5\">"},
        {"<div style=\"background:url(/local.png);color:red\">d</div>", "<div style=\"color:red\">d</div>"},
        {"<a href=\"http://t.example/\">links stay</a>",
         "<a href=\"http://t.example/\" target=\"_blank\" rel=\"noopener noreferrer\">links stay</a>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(safeHTMLNoImages(c.in), c.out);
    }
    // The full mode keeps them.
    EXPECT_EQ(sanitizeMail("<img src=\"http://t.example/1.png\">"), "<img src=\"http://t.example/1.png\">");
}

// A source without a scheme that names another host is a remote image: kept where remote
// images are, held back where they are not; only a path on this server meets the local rule.
TEST(MailSanitizer, NetworkPathImagesFollowTheRemoteImageRule) {
    struct Case {
        const char* in;
        const char* full;
    };
    const Case cases[] = {
        {"<img src=\"//t.example/4.png\">", "<img src=\"//t.example/4.png\">"},
        {"<img srcset=\"//t.example/a.png 1x, https://t.example/b.png 2x\">",
         "<img srcset=\"//t.example/a.png 1x, https://t.example/b.png 2x\">"},
        {"<img src=\"/api/messages/delete?id=1\">", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(sanitizeMail(c.in), c.full);
        EXPECT_EQ(safeHTMLNoImages(c.in), "");
    }
}

TEST(SanitizerURLs, FollowTheBrowsersReading) {
    auto p = Policy().allowURLSchemes({"https"}).allowRelativeURLs(true);
    struct Case {
        std::string url;
        bool ok;
    };
    const Case cases[] = {
        {"https://example.com/", true},
        {"HTTPS://example.com/", true},
        {"  https://example.com/  ", true},
        {"http://example.com/", false},
        {"javascript:alert(1)", false},
        {"java\tscript:alert(1)", false},
        {"java\nscript:alert(1)", false},
        {"\x01javascript:alert(1)", false},
        {"javascript\x01:alert(1)", false},
        {"j\xEF\xBF\xBDvascript:alert(1)", false},  // a colon in the first segment: no URL
        {"page.html", true},
        {"/path?x=1#f", true},
        {"#top", true},
        {"", true},
        {"a:b", false},
        {"./a:b", true},
        {"//example.com/x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(detail::urlAllowed(p, c.url, false), c.ok);
    }
    auto strict = Policy().allowURLSchemes({"https"}).allowRelativeURLs(false);
    EXPECT_FALSE(detail::urlAllowed(strict, "page.html", false));
    EXPECT_TRUE(detail::urlAllowed(strict, "https://example.com/", false));
}

TEST(SanitizerStyles, DropOnlyTheDangerousDeclarations) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"color:red; margin:0 auto", "color:red; margin:0 auto"},
        {"background:URL(x)", std::nullopt},
        {"background:u\\72l(x)", std::nullopt},
        {"background:u\\000072 l(x)", std::nullopt},
        {"background:ur/**/l(x)", std::nullopt},
        {"color:red;background-image:image-set('a.png' 1x)", "color:red"},
        {"content:'x;y';background:url(a)", "content:'x;y'"},
        {"width:EXPRESSION(alert(1))", std::nullopt},
        {"behavior:foo.htc;color:red", "color:red"},
        {"-moz-binding:x;color:red", "color:red"},
        {"pos\\69tion:fixed", std::nullopt},
        {"position: absolute !important; color:red", " color:red"},
        {"position:sticky", "position:sticky"},
        {"color:red/*;background:url(x)*/", "color:red/*;background:url(x)*/"},
        {"a:\"x\nposition:fixed;b:c", "b:c"},
        // CR and FF end a string as a line feed does: the declaration after it stands alone.
        {"a:\"x\r;behavior:y;b:c", "a:\"x\r;b:c"},
        {"a:'x\f;-moz-binding:y;b:c", "a:'x\f;b:c"},
        // A hex escape swallows the line break after it (CR LF as one), so the string goes on
        // to the next quote and the declaration after that stands alone.
        {"a:'\\1\n x';behavior:y;b:c", "a:'\\1\n x';b:c"},
        {"a:'\\1\r\n x';-moz-binding:y;b:c", "a:'\\1\r\n x';b:c"},
        {"a:'\\\r\n x';behavior:y;b:c", "a:'\\\r\n x';b:c"},
        // A comment opener inside a string hides nothing after the string.
        {"list-style:\"/*\" url(http://tracker.example/x.png)", std::nullopt},
        {"content:'/*';background:url(x)", "content:'/*'"},
        {"content:\"/*\";color:red /* note */", "content:\"/*\";color:red /* note */"},
        {"content:\"a\\\"/*\" url(x)", std::nullopt},
        // Positions are kept only when they stay in the mail's flow, whatever var() resolves to.
        {"--p:fixed;position:var(--p)", "--p:fixed"},
        {"position:env(x);color:red", "color:red"},
        {"position:RELATIVE !important;top:2px", "position:RELATIVE !important;top:2px"},
        {"background-position:0 0", "background-position:0 0"},
        // A control character splits a word for a browser, so it does not join one here.
        {"position:R\x01ELATIVE;color:red", "color:red"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(detail::filterStyle(c.in), c.out);
    }
}

TEST(SanitizerEngine, AnotherPolicyKeepsItsOwnAllowList) {
    Policy p;
    p.allowElements({"p", "a", "code", "mark"})
        .allowURLAttrs({"href"}, {"a"})
        .allowAttrs({"class"}, {"code"}, "^language-[a-z0-9]+$")
        .allowURLSchemes({"https"})
        .allowRelativeURLs(false)
        .dropWithContent({"pre"});
    EXPECT_EQ(Sanitize(p, "<p><a href=\"https://x.example/\" target=_blank>l</a><mark>m</mark></p>"),
              "<p><a href=\"https://x.example/\">l</a><mark>m</mark></p>");
    EXPECT_EQ(Sanitize(p, "<code class=\"language-cpp\">c</code><code class=\"x language-cpp\">d</code>"),
              "<code class=\"language-cpp\">c</code><code>d</code>");
    EXPECT_EQ(Sanitize(p, "<a href=\"/rel\">r</a><pre>gone</pre><b>b</b>"), "<a>r</a>b");
    // Links that keep an address get nofollow; elements left bare can be dropped.
    Policy chatLike;
    chatLike.allowElements({"a", "img", "span"})
        .allowURLAttrs({"href"}, {"a"})
        .allowAttrs({"rel"}, {"a"})
        .allowURLAttrs({"src"}, {"img"})
        .allowURLSchemes({"https"})
        .addRelNoFollow(true)
        .dropWhenBare({"a", "img"});
    EXPECT_EQ(Sanitize(chatLike, "<a href=\"https://x.example/\">l</a>"),
              "<a href=\"https://x.example/\" rel=\"nofollow\">l</a>");
    EXPECT_EQ(Sanitize(chatLike, "<a rel=\"author\" href=\"/p\">l</a>"),
              "<a href=\"/p\" rel=\"author nofollow\">l</a>");
    EXPECT_EQ(Sanitize(chatLike, "<a rel=\"nofollow\" href=\"/p\">l</a>"), "<a href=\"/p\" rel=\"nofollow\">l</a>");
    EXPECT_EQ(Sanitize(chatLike, "<a href=\"javascript:x\">l</a><img src=\"ftp://x\"><span>s</span>"),
              "l<span>s</span>");
    // A pattern that does not compile allows nothing.
    Policy broken;
    broken.allowElements({"p"}).allowAttrs({"title"}, {"p"}, "([");
    EXPECT_EQ(Sanitize(broken, "<p title=\"x\">p</p>"), "<p>p</p>");
    // Allowing script or style by mistake still cannot bring their content back as markup.
    Policy odd;
    odd.allowElements({"p"}).dropWithContent({"p"});
    EXPECT_EQ(Sanitize(odd, "<p>p</p>"), "<p>p</p>");
}

TEST(SanitizerEngine, EmptyAndBinaryInput) {
    EXPECT_EQ(sanitizeMail(""), "");
    std::string bin("\0\xff\xfe<b>\x80x</b>\0", 10);
    std::string out = sanitizeMail(bin);
    EXPECT_THAT(out, HasSubstr("<b>"));
    EXPECT_THAT(htmltest::mailViolations(out, {}), IsEmpty());
}

// Deep nests: no crash, no stack use that grows with the depth, and the text survives.
TEST(SanitizerEngine, DeepNestingIsFlattened) {
    for (const char* tag : {"div", "b", "span", "table", "a", "font", "x-y", "div/"}) {
        SCOPED_TRACE(tag);
        std::string open = std::string("<") + tag + ">";
        std::string in;
        in.reserve(100000 * open.size() + 16);
        for (int i = 0; i < 100000; ++i) in += open;
        in += "deep text";
        std::string out;
        // A small stack, as a worker thread might have: the walk must not recurse.
        std::thread worker([&] { out = sanitizeMail(in); });
        worker.join();
        EXPECT_THAT(out, HasSubstr("deep text"));
        EXPECT_THAT(htmltest::mailViolations(out, {}), IsEmpty());
    }
}

// A link opened deep inside another link's blocks ends up inside it in the parsed tree
// (the parser gives up reshuffling past a few blocks), but markup for a link inside a link
// reads back differently: the inner one keeps only its text, so cleaning again is stable.
TEST(SanitizerEngine, LinkInsideALinkKeepsOnlyItsText) {
    std::string blocks;
    for (int i = 0; i < 16; ++i) blocks += "<div>";
    const std::string in = "<a href=\"/1\">a" + blocks + "b<a href=\"/2\">c</a>d";
    std::string out = sanitizeMail(in);
    EXPECT_THAT(out, HasSubstr("bcd"));
    EXPECT_THAT(out, Not(HasSubstr("href=\"/2\"")));
    EXPECT_EQ(sanitizeMail(out), out);
    EXPECT_THAT(htmltest::mailViolations(out, {}), IsEmpty());
}

// Unclosed formatting elements are copied into every following block by the parser; with
// distinct attributes nothing folds them. The tree must stay near the input's size.
TEST(SanitizerEngine, FormattingElementBombStaysSmall) {
    std::string in;
    for (int i = 0; i < 20000; ++i) in += "<b id=\"b" + std::to_string(i) + "\"><p>x";
    std::string out = sanitizeMail(in);
    EXPECT_LT(out.size(), in.size() * 8);  // without the limits: about 100 times
    EXPECT_THAT(htmltest::mailViolations(out, {}), IsEmpty());
    size_t paragraphs = 0;
    for (size_t p = out.find("<p>"); p != std::string::npos; p = out.find("<p>", p + 1)) ++paragraphs;
    EXPECT_EQ(paragraphs, 20000u);  // the text and its blocks all survive
}

// The shared policies are read by many request threads at once.
TEST(SanitizerEngine, ThreadsShareThePolicies) {
    const auto& corpus = htmltest::hostileCorpus();
    std::vector<std::string> want;
    for (const auto& c : corpus) want.push_back(safeHTMLNoImages(c.html) + sanitizeMail(c.html));
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round)
                for (size_t i = 0; i < corpus.size(); ++i)
                    if (safeHTMLNoImages(corpus[i].html) + sanitizeMail(corpus[i].html) != want[i]) ++mismatches[t];
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(SanitizerEngine, NestingLimitLeavesShallowInputAlone) {
    std::string scratch;
    std::string in = "<div><p>a<p>b<ul><li>c<li>d</ul><table><tr><td>e<td>f</table><script>\"<div>\"</script></div>";
    EXPECT_EQ(detail::limitNesting(in, 3, scratch).data(), in.data());
    std::string deep = "<i><b><u><s>x</s></u></b></i>";
    EXPECT_EQ(std::string(detail::limitNesting(deep, 2, scratch)), "<i><b>x</b></i>");
}

}  // namespace
}  // namespace qv::html::html_sanitize_test
