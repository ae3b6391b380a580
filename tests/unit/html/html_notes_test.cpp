// The note, title and document allow-lists: what a note body, a title and a document body keep.
#include <gtest/gtest.h>

#include "html/html.hpp"
#include "html/notes.hpp"
#include "html/policy.hpp"

namespace qv::html::html_notes_test {
namespace {

struct Case {
    std::string in, out;
};

TEST(NotePolicy, KeepsNoteMarkupAndRemovesTheRest) {
    const Case cases[] = {
        // Scripts and styles go with their content; unknown elements leave their text.
        {"<p>a</p><script>alert(1)</script>", "<p>a</p>"},
        {"<style>p{}</style><article>kept text</article>", "kept text"},
        // Images: http(s) and relative sources with plain alt and numeric sizes.
        {R"h(<img src="javascript:alert(1)">)h", ""},
        {R"h(<img src="javascript:alert(1)" alt="x">)h", R"h(<img alt="x">)h"},
        {R"h(<img src="/api/notes/image/7" alt="My shot_1" width="20" height="1e3">)h",
         R"h(<img src="/api/notes/image/7" alt="My shot_1" width="20">)h"},
        {R"h(<img src="data:image/png;base64,AAAA">)h", ""},
        {R"h(<img src="x.png" alt="a<b" onerror="alert(1)">)h", R"h(<img src="x.png">)h"},
        // Task-list check boxes stay; any other input loses its type, and then itself.
        {R"h(<ul><li><input type="checkbox" checked="" disabled=""> done</li></ul>)h",
         R"h(<ul><li><input type="checkbox" checked="" disabled=""> done</li></ul>)h"},
        {R"h(<input type="text">)h", ""},
        {R"h(<input type="text" checked>)h", R"h(<input checked="">)h"},
        // Links: http, https, mailto and relative; class names of plain words.
        {R"h(<a href="javascript:alert(1)">x</a>)h", "x"},
        {R"h(<a href="mailto:a@b.example" class="ref big">m</a>)h",
         R"h(<a href="mailto:a@b.example" class="ref big">m</a>)h"},
        {R"h(<p class="x;y" style="color:red" onclick="f()">t</p>)h", "<p>t</p>"},
        {"<table><thead><tr><th>h</th></tr></thead><tbody><tr><td>d</td></tr></tbody></table>",
         "<table><thead><tr><th>h</th></tr></thead><tbody><tr><td>d</td></tr></tbody></table>"},
        {"<del>x</del><s>y</s><sup>1</sup><dl><dt>t</dt><dd>d</dd></dl>",
         "<del>x</del><s>y</s><sup>1</sup><dl><dt>t</dt><dd>d</dd></dl>"},
        {"<svg><a href=\"https://x.example\">s</a></svg>", ""},
        // Text comes out escaped, so a Markdown quote line begins with &gt;.
        {"> quote & 'single' \"double\"", "&gt; quote &amp; &#39;single&#39; &#34;double&#34;"},
    };
    for (const auto& c : cases) EXPECT_EQ(Sanitize(notePolicy(), c.in), c.out) << c.in;
    EXPECT_EQ(SanitizeNoteBody("<b>x</b>"), "<b>x</b>");
}

TEST(NoteTitle, KeepsTheTextOfAnyMarkupTrimmedAndEscaped) {
    const Case cases[] = {
        {"<b>Bold</b> plan", "Bold plan"},    {"  spaced  ", "spaced"},
        {"Tom & Jerry", "Tom &amp; Jerry"},   {"<script>x</script>Safe", "Safe"},
        {"<img src=x onerror=alert(1)>", ""}, {"a < b", "a &lt; b"},
    };
    for (const auto& c : cases) EXPECT_EQ(SanitizeNoteTitle(c.in), c.out) << c.in;
}

TEST(DocumentPolicy, KeepsRichTextAndOnlyHarmlessStyles) {
    const Case cases[] = {
        {R"h(<p align="2">a</p><p align="center">b</p>)h", R"h(<p align="2">a</p><p>b</p>)h"},
        {R"h(<span style="color: red; font-size: 12px;">x</span>)h",
         R"h(<span style="color: red; font-size: 12px;">x</span>)h"},
        {R"h(<div style="position: fixed; color: red">x</div>)h", "<div>x</div>"},
        {R"h(<div style="text-align: center">x</div>)h", R"h(<div style="text-align: center">x</div>)h"},
        {R"h(<font color="#f00" face="Arial" size="7">f</font>)h", R"h(<font color="#f00" face="Arial">f</font>)h"},
        {R"h(<p onclick="x()">a<script>b</script></p>)h", "<p>a</p>"},
        {R"h(<a href="javascript:alert(1)">j</a>)h", "<a>j</a>"},
        {R"h(<strike>old</strike><img src="https://x.example/a.png">)h", "<strike>old</strike>"},
    };
    for (const auto& c : cases) EXPECT_EQ(Sanitize(documentPolicy(), c.in), c.out) << c.in;
}

TEST(NotePolicies, AreBuiltWithTheirElementLists) {
    EXPECT_EQ(buildNotePolicy()->allowedElements().size(), 39u);
    EXPECT_EQ(buildDocumentPolicy()->allowedElements().size(), 34u);
    EXPECT_TRUE(buildNoteTitlePolicy()->allowedElements().empty());
}

}  // namespace
}  // namespace qv::html::html_notes_test
