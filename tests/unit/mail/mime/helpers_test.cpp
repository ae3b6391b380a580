/*
 * Runs the helpers under the MIME body parser on small hand-made inputs, first one by one and then
 * through manualWalkPart, where the same rules for headers, splitting and decoding show up
 * together. Most tests loop over a table and print the input or a case name on failure, so one bad
 * row does not hide the others. Malformed input is expected to come back as cleared flags, as
 * unchanged or partial text, or as a part that is skipped with a log line. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/mime/body_detail.hpp"
#include "support/log_capture.hpp"

namespace mime_helpers_test {
namespace {

using namespace qv::mail::mime::detail;

using qv::testing::LogCapture;

// typeOk and paramsOk fail separately: a broken parameter list still leaves a usable type, but its
// params come back empty. A repeated name is accepted when both values agree (a=1; a=1) and fails
// the list when they differ (a=1; a=2). An extended value without its two quote marks is dropped
// without failing the list.
TEST(ParseMediaType, Table) {
    struct Case {
        const char* in;
        const char* type;
        bool typeOk, paramsOk;
        std::map<std::string, std::string> params;
    };
    const std::vector<Case> cases = {
        {"Text/HTML; Charset=\"UTF-8\"", "text/html", true, true, {{"charset", "UTF-8"}}},
        {"  attachment ; filename=\"a \\\"b\\\".pdf\" ;", "attachment", true, true, {{"filename", "a \"b\".pdf"}}},
        {"text/html; charset", "text/html", true, false, {}},
        {"text/plain; a=1; a=2", "text/plain", true, false, {}},
        {"text/plain; a=1; a=1", "text/plain", true, true, {{"a", "1"}}},
        {"text/plain; name=\"open", "text/plain", true, false, {}},
        {"text/", "text/", false, false, {}},
        {"text/plain extra", "text/plain extra", false, false, {}},
        {"", "", false, false, {}},
        {"inline; filename*=utf-8''%E2%9C%93.txt", "inline", true, true, {{"filename", "\xe2\x9c\x93.txt"}}},
        {"inline; filename*=iso-8859-1'fr'caf%E9", "inline", true, true, {{"filename", "caf\xc3\xa9"}}},
        {"inline; title*0=\"Part \"; title*1=one", "inline", true, true, {{"title", "Part one"}}},
        {"inline; filename*=no-quotes", "inline", true, true, {}},
    };
    for (const Case& c : cases) {
        const MediaType mt = parseMediaType(c.in);
        EXPECT_EQ(mt.type, c.type) << c.in;
        EXPECT_EQ(mt.typeOk, c.typeOk) << c.in;
        EXPECT_EQ(mt.paramsOk, c.paramsOk) << c.in;
        EXPECT_EQ(mt.params, c.params) << c.in;
    }
}

TEST(DecodeMIMEFilename, OnlyUtf8Latin1AndAsciiWords) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain.txt", "plain.txt"},
        {"=?UTF-8?B?4pyTLnR4dA==?=", "\xe2\x9c\x93.txt"},
        {"=?iso-8859-1?Q?caf=E9_au_lait.txt?=", "caf\xc3\xa9 au lait.txt"},
        {"=?us-ascii?q?a?= =?us-ascii?q?b?=.txt", "ab.txt"},  // space between words dropped
        {"=?windows-1252?q?caf=E9.txt?=", "=?windows-1252?q?caf=E9.txt?="},
        {"=?utf-8?q?"
         "?=",
         "=?utf-8?q?"
         "?="},  // decodes to nothing: name kept
        {"=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
        {"half =?utf-8?q?open", "half =?utf-8?q?open"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(decodeMIMEFilename(in), want) << in;
}

TEST(ManualHeader, FoldsRepeatsAndCaseInsensitiveNames) {
    // The indented line after X-Other belongs to X-Other and not to the Content-Type further up,
    // so a continuation follows whichever header came last. The line with an empty name adds
    // nothing to either value.
    const std::string h =
        "Subject: hi\r\n"
        "content-TYPE: multipart/mixed;\r\n"
        "\tboundary=\"x\"  \r\n"
        ":no name\r\n"
        "X-Other: 1\r\n"
        "  not ours\r\n"
        "Content-Type:text/plain\n";
    // Each fold becomes one space and blanks at the end of a value are cut. The second
    // Content-Type is then appended with no separator, which is why text/plain directly follows
    // the closing quote.
    EXPECT_EQ(manualHeader(h, "Content-Type"), "multipart/mixed; boundary=\"x\"text/plain");
    EXPECT_EQ(manualHeader(h, "x-other"), "1 not ours");
    EXPECT_EQ(manualHeader(h, "missing"), "");
}

TEST(ManualSplitPart, CrlfThenLfThenAllHeader) {
    std::string_view h, b;
    // The split happens at the first blank line only, so the later one stays in the body. Neither
    // half keeps the line ends that divide them.
    manualSplitPart("A: 1\r\n\r\nbody\n\nmore", &h, &b);
    EXPECT_EQ(h, "A: 1");
    EXPECT_EQ(b, "body\n\nmore");
    manualSplitPart("A: 1\n\nbody", &h, &b);
    EXPECT_EQ(h, "A: 1");
    EXPECT_EQ(b, "body");
    // With no blank line the whole input is header, including its final CRLF. The body view still
    // holds "body" from the call before, so the empty result shows that it is overwritten.
    manualSplitPart("A: 1\r\n", &h, &b);
    EXPECT_EQ(h, "A: 1\r\n");
    EXPECT_EQ(b, "");
}

TEST(ManualSplitMultipart, Table) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> parts;
    };
    // Lines keep their own line ends, and a last line without one is given a line feed, so "x"
    // becomes "x\n". Delimiters are compared as whole lines, which makes "--bb" content for
    // boundary "b", while a closing line needs only to begin with "--b--". Everything after the
    // closing line is dropped, even another delimiter.
    const std::vector<Case> cases = {
        {"preamble skipped, CR kept in lines",
         "pre\r\n--b\r\nA\r\n--b\r\n\r\n--b--\r\nepilogue\n--b\nlost\n",
         {"A\r\n", "\r\n"}},
        {"adjacent delimiters give an empty part", "--b\n--b\nx\n--b--", {"", "x\n"}},
        {"open part at end kept when non-empty", "--b\nx", {"x\n"}},
        {"close line may carry more", "--b\nx\n--b--trailing\n", {"x\n"}},
        {"no delimiter", "just text\n", {}},
        {"delimiter with suffix is content", "--b\n--bb\n--b--", {"--bb\n"}},
    };
    for (const Case& c : cases) EXPECT_EQ(manualSplitMultipart(c.body, "b"), c.parts) << c.name;
}

TEST(ManualDecodeTransfer, Table) {
    struct Case {
        const char* body;
        const char* enc;
        std::string want;
    };
    // The encoding name is trimmed and matched without regard to case. Base64 is all or nothing:
    // line breaks are skipped, but any other fault returns the body unchanged. Quoted-printable
    // instead keeps what it decoded before the fault, and falls back to the body only when that is
    // empty.
    const std::vector<Case> cases = {
        {"aGVs\r\nbG8=\r\n", " Base64 ", "hello"},
        {"not base64!", "base64", "not base64!"},
        {"aGVsbG8", "base64", "aGVsbG8"},  // padding required
        {"a=3Db=\r\nc\r\n", "quoted-printable", "a=bc\r\n"},
        {"ok =ZZ rest", "quoted-printable", "ok "},  // bad escape: output so far
        {"=ZZ", "quoted-printable", "=ZZ"},          // bad escape, nothing out: unchanged
        {"as is", "x-unknown", "as is"},
    };
    for (const Case& c : cases) EXPECT_EQ(manualDecodeTransfer(c.body, c.enc), c.want) << c.body;
}

TEST(ManualDecodeCharset, Table) {
    EXPECT_EQ(manualDecodeCharset("caf\xe9", "ISO-8859-1"), "caf\xc3\xa9");
    EXPECT_EQ(manualDecodeCharset("caf\xe9", "windows-1252"), "caf\xc3\xa9");
    EXPECT_EQ(manualDecodeCharset("caf\xe9", "UTF-8"), "caf\xe9");  // passed through, not repaired
    EXPECT_EQ(manualDecodeCharset("caf\xe9", ""), "caf\xe9");
    EXPECT_EQ(manualDecodeCharset("caf\xe9", "x-no-such"), "caf\xe9");
}

TEST(ManualWalkPart, FallbackEdgeCases) {
    struct Case {
        const char* name;
        std::string raw;
        std::string text, html;
        std::vector<std::string> log;
    };
    // The count covers the body without its headers, here the four letters of "body". The quoted
    // type is empty because the message has no Content-Type.
    const std::string skipNone =
        "[sync] parseEmailBodyManual: skipping non-text part \"\" (4 bytes) \xe2\x80\x94 attachments not "
        "recovered by fallback parser";
    // In the first nested case the inner multipart supplies both bodies, so the outer loop ends
    // before the image and logs nothing. In the last case the outer level already has its text,
    // but the inner level starts with empty bodies of its own. It therefore has only HTML when it
    // reaches the PDF, goes on, and logs it.
    const std::vector<Case> cases = {
        {"multipart without boundary: body trimmed",
         "Content-Type: multipart/mixed\n\n  all of it \n\n",
         "all of it",
         "",
         {}},
        {"undecodable base64 kept",
         "Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\nno*base64\n",
         "no*base64\n",
         "",
         {}},
        {"no content type is skipped", "Subject: x\n\nbody", "", "", {skipNone}},
        {"content type twice read as one value",
         "Content-Type: text/html;\nContent-Type: charset=iso-8859-1\n\ncaf\xe9",
         "",
         "caf\xc3\xa9",
         {}},
        {"calendar counts as text", "Content-Type: text/calendar\n\nBEGIN", "BEGIN", "", {}},
        {"nested parts, whitespace-only part skipped, stop when both set",
         "Content-Type: multipart/mixed; boundary=o\n\n--o\n \n--o\nContent-Type: multipart/alternative; boundary=i\n\n"
         "--i\nContent-Type: text/plain\n\nT\n--i\nContent-Type: text/html\n\nH\n--i--\n"
         "--o\nContent-Type: image/png\n\nPNG\n--o--\n",
         "T\n",
         "H\n",
         {}},
        {"each level stops on its own bodies",
         "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: text/plain\n\nT\n"
         "--o\nContent-Type: multipart/mixed; boundary=i\n\n--i\nContent-Type: text/html\n\nH\n"
         "--i\nContent-Type: application/pdf\n\nPDF\n--i--\n--o--\n",
         "T\n",
         "H\n",
         {"[sync] parseEmailBodyManual: skipping non-text part \"application/pdf\" (4 bytes) \xe2\x80\x94 "
          "attachments not recovered by fallback parser"}},
    };
    for (const Case& c : cases) {
        // A new capture is made before each walk, so the lines compared belong to this case alone.
        LogCapture log;
        const ManualBodies b = manualWalkPart(c.raw);
        EXPECT_EQ(b.text, c.text) << c.name;
        EXPECT_EQ(b.html, c.html) << c.name;
        EXPECT_EQ(log.lines(), c.log) << c.name;
    }
}

TEST(ManualWalkPart, DeepNestingIsCappedNotRecursive) {
    std::string head;
    // Every level gets its own boundary. Whole-line matching keeps them apart even where one
    // begins with another, such as b1 and b10.
    for (int i = 0; i < 20000; ++i) {
        const std::string b = "b" + std::to_string(i);
        head += "Content-Type: multipart/mixed; boundary=" + b + "\n\n--" + b + "\n";
    }
    const ManualBodies b = manualWalkPart(head + "Content-Type: text/plain\n\nbottom\n");
    EXPECT_EQ(b.text, "");
    // Within the cap the bottom is reached.
    std::string shallow;
    // 63 multiparts around the text part are still walked, while 20000 are cut off with empty
    // text. No level is closed, so each part runs to the end of the input, and every split adds
    // one more line feed to text that already ends in one.
    for (int i = 0; i < 63; ++i) {
        const std::string b = "b" + std::to_string(i);
        shallow += "Content-Type: multipart/mixed; boundary=" + b + "\n\n--" + b + "\n";
    }
    // Each level adds the line feed after its last line.
    EXPECT_EQ(manualWalkPart(shallow + "Content-Type: text/plain\n\nbottom\n").text,
              "bottom\n" + std::string(63, '\n'));
}

}  // namespace

}  // namespace mime_helpers_test
