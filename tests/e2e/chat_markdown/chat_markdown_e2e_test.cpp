// Renders hostile chat Markdown (and the hostile mail corpus taken as Markdown) as messages are
// stored, writes the results for the browser script (chat_markdown_e2e.cjs) and runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "chat/attachment_refs.hpp"
#include "chat/markdown.hpp"
#include "e2e/support/browser_script.hpp"
#include "unit/html/hostile_corpus.hpp"

namespace chat_markdown_e2e_test {
namespace {

// Each pair is a case name and its Markdown source. TRACKER and PAGEHOST are rendered as literal
// host names; nothing on the C++ side substitutes them.
const std::vector<std::pair<std::string, std::string>>& markdownCorpus() {
    static const std::vector<std::pair<std::string, std::string>> corpus = {
        {"javascript link", "[x](javascript:alert(1))"},
        {"javascript mixed case", "[x](JaVaScRiPt:alert(1))"},
        {"javascript entity", "[x](&#106;avascript:alert(1))"},
        {"javascript escaped colon", "[x](javascript&colon;alert(1))"},
        {"javascript autolink", "<javascript:alert(1)>"},
        {"javascript reference", "[x][r]\n\n[r]: javascript:alert(1)"},
        {"javascript image", "![x](javascript:alert(1))"},
        {"vbscript link", "[x](vbscript:msgbox(1))"},
        {"data link", "[x](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)"},
        {"data image", "![x](data:image/svg+xml;base64,PHN2ZyBvbmxvYWQ9YWxlcnQoMSk+)"},
        {"own-server image", "![join](/api/chat/messages?conversation_id=42)"},
        {"own-server image escaped", "![join](/api/chat/attachments/1/../../chat/channels/join)"},
        {"scheme-relative image", "![x](//TRACKER/s.png)"},
        {"remote image", "![x](http://TRACKER/1.png)"},
        {"attachment image", "[attachment:5]"},
        {"attachment in alt", "![[attachment:5]](/api/chat/attachments/3)"},
        {"attachment in link title", "[t](http://TRACKER/ \"[attachment:5]\")"},
        {"raw handler in text", "hi <img src=x onerror=alert(1)> there"},
        {"raw anchor", "<a href=\"javascript:alert(1)\">a</a>"},
        {"autolink quote break", "www.example.com/\"onmouseover=\"alert(1)"},
        {"autolink in table", "| a |\n|---|\n| www.example.com/'onmouseover='alert(1) |"},
        {"script in code span", "`<script>alert(1)</script>`"},
        {"script in fence", "```html\n<script>alert(1)</script>\n```"},
        {"fence language breakout", "```\" onmouseover=\"alert(1)\n x\n```"},
        {"link in image", "[![x](javascript:alert(1))](javascript:alert(2))"},
        {"task item", "- [x] <img src=x onerror=alert(1)>"},
        {"style alignment", "| a |\n|:-:|\n| b |"},
        {"opener probe", "[open](http://PAGEHOST/landing)"},
    };
    return corpus;
}

// Stands in for the attachment store when references are expanded. Only id 5 exists, so
// [attachment:5] resolves and every other id takes the not-found path.
std::optional<qv::chat::AttachmentInfo> lookup(int64_t id) {
    // The file name holds a double quote followed by an onerror handler: pasted unescaped into a
    // quoted attribute, it would close the value and add a live attribute.
    if (id == 5) return qv::chat::AttachmentInfo{true, "cat\" onerror=\"alert(1).png", 10, "image/png", 4, 4};
    return std::nullopt;
}

// The C++ side only prepares the HTML; the verdict on all cases together comes back as the browser
// script's exit status.
TEST(ChatMarkdownBrowser, StoredChatHTMLRunsNothingAndLoadsOnlyImagesAndAttachments) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("qv-chat-markdown-e2e-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    nlohmann::json cases = nlohmann::json::array();
    auto add = [&](const std::string& name, const std::string& md) {
        // The order matters: references are expanded in HTML that is already sanitized, so the
        // markup this adds gets no second sanitizing and must escape the file name itself. In
        // "attachment in alt" the reference to 5 sits inside an image's alt text, where expanding
        // it could break the attribute.
        cases.push_back(
            {{"name", name}, {"html", qv::chat::RenderAttachmentRefs(qv::chat::RenderAndSanitize(md), lookup)}});
    };
    for (const auto& [name, md] : markdownCorpus()) add(name, md);
    for (const auto& c : qv::htmltest::hostileCorpus()) add(std::string("mail corpus: ") + c.name, c.html);
    const fs::path corpus = dir / "corpus.json";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the script starts. dump() throws on invalid UTF-8.
    std::ofstream(corpus) << cases.dump();
    int rc = qv::e2etest::runBrowserScript((dir / "chromium-profile").string(), {{"QV_CORPUS", corpus.string()}});
    // The browser profile lies in this directory too, so cleanup waits for the script to return
    // and precedes the check.
    fs::remove_all(dir);
    EXPECT_EQ(rc, 0);
}

}  // namespace

}  // namespace chat_markdown_e2e_test
