/*
 * Runs one string holding every kind of special character through each escaping form, then checks
 * that ordinary text passes unchanged and that appending keeps the earlier output.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/html_escape.hpp"

namespace util_html_escape_test {

using qv::text::HtmlEscape;
using qv::text::htmlEscaped;

TEST(HtmlEscape, EscapesEachFormItsOwnSet) {
    using namespace std::string_literals;
    // The s suffix takes the length from the literal, so the text goes on past the embedded NUL
    // instead of ending there.
    const std::string mixed = "a&b<c>d\"e'f g=h+i`j\tk\0l\x01m\x7fn"s;
    struct Case {
        const char* name;
        HtmlEscape how;
        std::string want;
    };
    // Each row changes only the options it names: keepAmpersands leaves & alone but still escapes
    // < and >, while unquotedAttribute also turns space, =, +, backtick and tab into references,
    // as these could end or confuse an unquoted value.
    const Case cases[] = {
        {"text and quoted attributes", {}, "a&amp;b&lt;c&gt;d&#34;e&#39;f g=h+i`j\tk\0l\x01m\x7fn"s},
        {"NUL as the replacement character",
         {.nul = HtmlEscape::Nul::Character},
         "a&amp;b&lt;c&gt;d&#34;e&#39;f g=h+i`j\tk\xEF\xBF\xBDl\x01m\x7fn"s},
        {"references kept",
         {.nul = HtmlEscape::Nul::Character, .keepAmpersands = true},
         "a&b&lt;c&gt;d&#34;e&#39;f g=h+i`j\tk\xEF\xBF\xBDl\x01m\x7fn"s},
        {"controls dropped", {.dropControls = true}, "a&amp;b&lt;c&gt;d&#34;e&#39;f g=h+i`j\tklmn"s},
        {"unquoted attribute",
         {.nul = HtmlEscape::Nul::Reference, .unquotedAttribute = true},
         "a&amp;b&lt;c&gt;d&#34;e&#39;f&#32;g&#61;h&#43;i&#96;j&#9;k&#xfffd;l\x01m\x7fn"s},
    };
    for (const auto& c : cases) EXPECT_EQ(htmlEscaped(mixed, c.how), c.want) << c.name;
}

TEST(HtmlEscape, PlainTextAndUTF8PassUnchangedAndAppendKeepsWhatWasThere) {
    EXPECT_EQ(htmlEscaped(""), "");
    EXPECT_EQ(htmlEscaped("Grüße, 日本"), "Grüße, 日本");
    std::string out = "<p>";
    qv::text::appendHtmlEscaped(out, "1 < 2 & 3");
    EXPECT_EQ(out, "<p>1 &lt; 2 &amp; 3");
}

}  // namespace util_html_escape_test
