// Chat Markdown as stored: the converter's features, the policy's refusals, the
// converter-failure path for oversized tables, a blow-up corpus under its size bound, and many
// threads rendering at once.
#include <gtest/gtest.h>

#include <thread>

#include "chat/markdown.hpp"
#include "unit/chat/blowup_corpus.hpp"

namespace qv::chat::markdown_test {
namespace {

// Runs Markdown through the converter and the cleaning policy together and compares the HTML that
// would be stored. The first tests fix exact output and what must be removed. The next ones push
// size: tables with too many cells, a corpus of inputs that grow when converted, and one long
// address used thousands of times. In the table and address cases the renderer gives up on markup
// and returns the source as escaped text. The last test checks that rendering gives the same
// result from many threads at once.
bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(ChatMarkdown, RendersTheGoldenCases) {
    struct Case {
        const char* what;
        const char* md;
        const char* html;
    } cases[] = {
        {"bold", "**bold**", "<p><strong>bold</strong></p>\n"},
        {"strikethrough", "~~gone~~", "<p><del>gone</del></p>\n"},
        {"hard break", "one\ntwo", "<p>one<br>\ntwo</p>\n"},
        {"bare address", "see www.example.com",
         "<p>see <a href=\"http://www.example.com\" rel=\"nofollow\">www.example.com</a></p>\n"},
        {"task done", "- [x] done",
         "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\"> done</li>\n</ul>\n"},
        {"task open", "- [ ] open", "<ul>\n<li><input type=\"checkbox\" disabled=\"\"> open</li>\n</ul>\n"},
        {"centred column", "| a | b |\n|:-:|---|\n| 1 | 2 |",
         "<table>\n<thead>\n<tr>\n<th style=\"text-align: center\">a</th>\n<th>b</th>\n</tr>\n</thead>\n"
         "<tbody>\n<tr>\n<td style=\"text-align: center\">1</td>\n<td>2</td>\n</tr>\n</tbody>\n</table>\n"},
        {"raw script", "<script>alert(1)</script>", "\n"},
        {"raw iframe in text", "a <iframe src=\"https://x\"></iframe> b", "<p>a  b</p>\n"},
        {"javascript link", "[click](javascript:alert(1))", "<p>click</p>\n"},
        {"ftp link", "[files](ftp://example.com/x)", "<p>files</p>\n"},
        {"mailto link", "[me](mailto:a@example.test)",
         "<p><a href=\"mailto:a@example.test\" rel=\"nofollow\">me</a></p>\n"},
        {"fenced code keeps its language", "```go\nx := 1\n```",
         "<pre><code class=\"language-go\">x := 1\n</code></pre>\n"},
        {"remote image", "![cat](https://example.com/c.png)",
         "<p><img src=\"https://example.com/c.png\" alt=\"cat\"></p>\n"},
        {"attachment image", "![](/api/chat/attachments/12)",
         "<p><img src=\"/api/chat/attachments/12\" alt=\"\"></p>\n"},
        {"own-server image that is not an attachment", "![join](/api/chat/messages?conversation_id=42)",
         "<p>join</p>\n"},
        {"scheme-relative image", "![x](//evil.example/x.png)", "<p>x</p>\n"},
        {"data image", "![x](data:image/png;base64,AAAA)", "<p>x</p>\n"},
        {"heading has no id", "# Title", "<h1>Title</h1>\n"},
        {"quotes stay straight", "\"quoted\" -- text", "<p>&#34;quoted&#34; -- text</p>\n"},
        {"event handler attribute in raw html", "<img src=x onerror=alert(1)>", "\n"},
    };
    // The comparison is exact, down to the final newline. A refused link or image loses its tag
    // but keeps its text or alt text, while refused raw HTML leaves nothing of itself. An image on
    // the own server passes only under the attachments path, so another API address can't be
    // requested just by showing a message.
    for (const auto& c : cases) EXPECT_EQ(RenderAndSanitize(c.md), c.html) << c.what;
}

TEST(ChatMarkdown, NoCommentOrScriptSurvives) {
    for (const char* md : {"<!-- hidden -->", "x <script>1</script>", "<style>p{}</style>", "<noscript>n</noscript>"}) {
        const std::string out = RenderAndSanitize(md);
        EXPECT_FALSE(has(out, "<!--")) << md;
        EXPECT_FALSE(has(out, "<script")) << md;
        EXPECT_FALSE(has(out, "<style")) << md;
    }
}

TEST(ChatMarkdown, AnOversizedTableTakesTheEscapedTextPath) {
    std::string wide = "|";
    for (int i = 0; i < 200; ++i) wide += "h|";
    std::string md = wide + "\n|";
    for (int i = 0; i < 200; ++i) md += "-|";
    md += "\n";
    // Sixty rows of 200 cells make 12,000 cells from a text of only 1,164 bytes, so a limit on the
    // input's length alone would not catch it.
    for (int i = 0; i < 60; ++i) md += "x <b>\n";  // rows without a pipe still take the header's width
    // If the table were under the limit, the checks below would be testing the ordinary path, so
    // the test stops here.
    ASSERT_TRUE(TooManyTableCells(md));
    const std::string out = RenderAndSanitize(md);
    EXPECT_FALSE(has(out, "<table"));
    // The tag shows up escaped, where the normal path would have removed it as raw HTML. This
    // tells the two paths apart.
    EXPECT_TRUE(has(out, "x &lt;b&gt;"));

    // A plain table well under the limit still renders as one.
    std::string small = "|a|b|\n|-|-|\n";
    // Two columns over about a hundred lines make some 200 cells, so the number of rows alone must
    // not trigger the fallback.
    for (int i = 0; i < 100; ++i) small += "|1|2|\n";
    EXPECT_FALSE(TooManyTableCells(small));
    EXPECT_TRUE(has(RenderAndSanitize(small), "<table>"));
}

TEST(ChatMarkdown, TheBlowUpCorpusStaysUnderOneMebibyte) {
    for (const auto& [what, md] : chattest::blowUpCorpus()) {
        // The bound below is promised for input within the size limit, so a corpus entry that
        // outgrew it would prove nothing.
        ASSERT_LE(md.size(), kMaxMarkdownBytes) << what;
        EXPECT_LT(RenderAndSanitize(md).size(), size_t{1} << 20) << what;
    }
}

TEST(ChatMarkdown, AReferenceUsedFarPastTheBoundFallsBackToTheTextWhileOrdinaryUsesStayLinks) {
    const std::string def = "[r]: https://example.com/" + std::string(2000, 'u') + "\n\n";
    std::string few = def, many = def;
    // Ten uses of an address of about 2,000 bytes add some 20 KB, which must still come out as
    // links. At 4,000 uses the same address would add about 8 MB.
    for (int i = 0; i < 10; ++i) few += "[a][r] ";
    while (many.size() + 7 <= kMaxMarkdownBytes) many += "[a][r] ";
    const std::string fewHTML = RenderAndSanitize(few);
    EXPECT_NE(fewHTML.find("<a href=\"https://example.com/uuu"), std::string::npos) << fewHTML.substr(0, 200);
    const std::string manyHTML = RenderAndSanitize(many);
    EXPECT_LT(manyHTML.size(), size_t{2} * kMaxMarkdownBytes) << "the text as written, not 4,000 copies of the address";
    // No link at all may remain: the fallback covers the whole message, not just the uses past the
    // bound.
    EXPECT_EQ(manyHTML.find("<a "), std::string::npos);
    EXPECT_NE(manyHTML.find("[a][r]"), std::string::npos);
}

TEST(ChatMarkdown, ManyThreadsRenderTheSameAsOne) {
    const std::vector<std::string> inputs = {"~~gone~~ and **bold**", "| a |\n|:-:|\n| 1 |", "www.example.com/x",
                                             "- [x] done\n- [ ] open", "[x](javascript:1) `code` ~~s~~"};
    std::vector<std::string> want;
    // The expected results are made on one thread before the others start. After that they are
    // only read, so the threads share them without a lock.
    for (const auto& md : inputs) want.push_back(RenderAndSanitize(md));
    constexpr int kThreads = 16, kRounds = 200;
    std::atomic<int> mismatches{0};
    {
        // The jthread destructor joins, so leaving this block waits for every thread. The vectors
        // and the counter outlive them, and the count is final when it is checked.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRounds; ++i) {
                    // Each thread starts at a different place in the list: with five inputs,
                    // thread 7 begins at index 2. Different documents are thus rendered at the
                    // same time, which would expose state shared between calls.
                    const size_t k = static_cast<size_t>(t + i) % inputs.size();
                    if (RenderAndSanitize(inputs[k]) != want[k]) ++mismatches;
                }
            });
    }
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace qv::chat::markdown_test
