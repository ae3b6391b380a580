/*
 * Checks how parseEmailBody turns raw MIME text into a text body, an HTML body, inline images and
 * attachments. Input comes either from .eml fixtures or from messages built in place by onePart
 * and nested, which supply the boundaries and line breaks. Where a test holds a LogCapture, it is
 * created before the parse and tells which road was taken: no lines means the MIME reader coped, a
 * "MIME reader failed" line means the manual fallback produced the result. Classification of
 * single parts is table-driven, and the later tests cover limits, reader failures, truncation and
 * parallel use.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "mail/mime/body.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace mime_body_test {
namespace {

using qv::mail::mime::FileAttachment;
using qv::mail::mime::InlineImage;
using qv::mail::mime::ParsedBody;
using qv::mail::mime::parseEmailBody;

std::string fixture(const std::string& name) {
    return qv::testing::readFile((qv::testing::sourceDir() / "tests/fixtures/mime" / name).string());
}

using qv::testing::LogCapture;

// A message whose only part is given (headers then body), inside multipart/mixed.
std::string onePart(const std::string& partHeaders, const std::string& body) {
    // partHeaders must end with its own "\r\n", since the one added after it is the blank line
    // that ends the headers. The "\r\n" before "--zz--" belongs to the delimiter, not to the body,
    // so a body of "notes" is expected back as exactly "notes", and an empty body stays empty.
    return "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"zz\"\r\n\r\n"
           "--zz\r\n" +
           partHeaders + "\r\n" + body + "\r\n--zz--\r\n";
}

TEST(ParseEmailBody, RealShapedMessageYieldsBodiesImagesAndFilesInOrder) {
    LogCapture log;
    const ParsedBody r = parseEmailBody(fixture("mixed_related_alternative.eml"));
    EXPECT_EQ(r.TextBody, "Caf\xc3\xa9 at ten.");
    EXPECT_EQ(r.HTMLBody, "<p>Caf\xc3\xa9 at <img src=\"cid:logo7\"></p>");

    // ASSERT rather than EXPECT, because the next line indexes the vector and must not run when it
    // is empty.
    ASSERT_EQ(r.InlineImages.size(), 1u);
    const InlineImage& img = r.InlineImages[0];
    EXPECT_EQ(img.ContentID, "logo7");
    EXPECT_EQ(img.ContentType, "image/png");
    // The Content-Type name is decoded by the reader with the full charset table.
    EXPECT_EQ(img.Filename, "Logo\xe2\x82\xac.png");
    // Building the string from a literal stops at the first zero byte. That works here because the
    // data has none; image bytes containing "\0" would need an explicit length.
    EXPECT_EQ(img.Data, std::string("\x89PNG\r\n\x1a\nfakeimagebytes"));

    ASSERT_EQ(r.Attachments.size(), 2u);
    const FileAttachment& pdf = r.Attachments[0];
    EXPECT_EQ(pdf.ContentType, "application/pdf");
    EXPECT_EQ(pdf.Filename, "Plan \xe2\x9c\x93.pdf");
    EXPECT_EQ(pdf.ContentID, "");
    EXPECT_EQ(pdf.Data, "%PDF-1.4 tiny");
    const FileAttachment& cal = r.Attachments[1];
    EXPECT_EQ(cal.ContentType, "text/calendar");
    EXPECT_EQ(cal.Filename, "invite.ics");
    // For a calendar part ContentID holds the invite's method, not a Content-ID header value. The
    // PDF above has no such method and leaves the field empty.
    EXPECT_EQ(cal.ContentID, "METHOD:REQUEST");
    EXPECT_EQ(cal.Data, "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nEND:VCALENDAR");
    // An empty log shows that these results came from the MIME reader, without the fallback.
    EXPECT_TRUE(log.lines().empty());
}

TEST(ParseEmailBody, UnknownCharsetSendsWholeMessageToFallback) {
    LogCapture log;
    const ParsedBody r = parseEmailBody(fixture("unknown_charset.eml"));
    // The final line break survives because the fallback keeps it, unlike the reader's result in
    // the test above.
    EXPECT_EQ(r.TextBody, "Plain words.\n");
    EXPECT_EQ(r.HTMLBody, "<b>Bold words</b>");  // unknown charset: bytes kept
    EXPECT_TRUE(r.InlineImages.empty());
    EXPECT_TRUE(r.Attachments.empty());
    // Two lines in a fixed order: first the reader's failure, then the fallback's note on the
    // image it passes over. That image is why InlineImages is expected to be empty here.
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0],
              "[sync] parseEmailBody: MIME reader failed (multipart walk: unknown charset "
              "\"x-unknown-42\"), using manual fallback");
    EXPECT_EQ(log.lines()[1],
              "[sync] parseEmailBodyManual: skipping non-text part \"image/png\" (33 bytes) "
              "\xe2\x80\x94 attachments not recovered by fallback parser");
}

TEST(ParseEmailBody, SinglePartWithoutContentTypeIsTheTextBody) {
    const ParsedBody r = parseEmailBody(fixture("no_content_type.eml"));
    EXPECT_EQ(r.TextBody, "Just text,\nno MIME.\n");
    EXPECT_EQ(r.HTMLBody, "");
    EXPECT_TRUE(r.Attachments.empty());
}

// One row of the Leaf suite: the part's headers and body go in, the other fields are what must
// come out. Rows fill images and files by position, as ContentID, ContentType, Filename, Data for
// an image and ContentType, Filename, ContentID, Data for a file. Reordering the fields in
// body.hpp could therefore still compile while silently changing what the rows mean.
struct LeafCase {
    const char* name;
    std::string headers;
    std::string body;
    std::string text, html;
    std::vector<InlineImage> images;
    std::vector<FileAttachment> files;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in LeafCase's namespace.
// It makes a failure print the row's name instead of a dump of the struct's bytes.
void PrintTo(const LeafCase& c, std::ostream* os) { *os << c.name; }

class Leaf : public ::testing::TestWithParam<LeafCase> {};

// Compares the whole result, so a row also proves what must not appear: a dropped part is written
// as empty strings and empty lists. The size assertions come before each loop because the loops
// index the parsed vectors by the expected count.
TEST_P(Leaf, Classification) {
    const LeafCase& c = GetParam();
    const ParsedBody r = parseEmailBody(onePart(c.headers, c.body));
    EXPECT_EQ(r.TextBody, c.text);
    EXPECT_EQ(r.HTMLBody, c.html);
    ASSERT_EQ(r.InlineImages.size(), c.images.size());
    for (size_t i = 0; i < c.images.size(); ++i) {
        EXPECT_EQ(r.InlineImages[i].ContentID, c.images[i].ContentID);
        EXPECT_EQ(r.InlineImages[i].ContentType, c.images[i].ContentType);
        EXPECT_EQ(r.InlineImages[i].Filename, c.images[i].Filename);
        EXPECT_EQ(r.InlineImages[i].Data, c.images[i].Data);
    }
    ASSERT_EQ(r.Attachments.size(), c.files.size());
    for (size_t i = 0; i < c.files.size(); ++i) {
        EXPECT_EQ(r.Attachments[i].ContentType, c.files[i].ContentType);
        EXPECT_EQ(r.Attachments[i].Filename, c.files[i].Filename);
        EXPECT_EQ(r.Attachments[i].ContentID, c.files[i].ContentID);
        EXPECT_EQ(r.Attachments[i].Data, c.files[i].Data);
    }
}

// Has no final line break, because onePart's closing delimiter brings its own. The same constant
// can thus serve as both the input body and the expected Data.
const char kCal[] = "BEGIN:VCALENDAR\r\nEND:VCALENDAR";

// Row names become test names, so they must be unique and purely alphanumeric. Several rows differ
// on purpose: an unnamed text attachment is called "attachment" and kept even when empty, while an
// unnamed PDF gets no name and an empty one is dropped. A windows-1252 encoded word is decoded in
// the Content-Type name but left as is in the disposition. The RFC 2231 row splits one character,
// %C3 and %AF, across two pieces, so they must be joined before the bytes are read as UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Rows, Leaf,
    ::testing::Values(
        LeafCase{"PlainAttachmentWithoutNameIsCalledAttachment",
                 "Content-Type: text/plain\r\nContent-Disposition: attachment\r\n",
                 "notes",
                 "",
                 "",
                 {},
                 {{"text/plain", "attachment", "", "notes"}}},
        LeafCase{"EmptyHtmlAttachmentIsKept",
                 "Content-Type: text/html\r\nContent-Disposition: attachment\r\n",
                 "",
                 "",
                 "",
                 {},
                 {{"text/html", "attachment", "", ""}}},
        LeafCase{"HtmlAttachmentTakesContentTypeNameWhenDispositionHasNone",
                 "Content-Type: text/html; name=page.html\r\nContent-Disposition: attachment; x=\"open\r\n",
                 "<p>",
                 "",
                 "",
                 {},
                 {{"text/html", "page.html", "", "<p>"}}},
        LeafCase{"PdfAttachmentWithoutNameHasEmptyFilename",
                 "Content-Type: application/pdf\r\nContent-Disposition: attachment\r\n",
                 "%PDF",
                 "",
                 "",
                 {},
                 {{"application/pdf", "", "", "%PDF"}}},
        LeafCase{"EmptyPdfAttachmentIsDropped",
                 "Content-Type: application/pdf\r\nContent-Disposition: attachment\r\n",
                 "",
                 "",
                 "",
                 {},
                 {}},
        LeafCase{"InlinePdfIsDropped",
                 "Content-Type: application/pdf\r\nContent-Disposition: inline\r\n",
                 "%PDF",
                 "",
                 "",
                 {},
                 {}},
        LeafCase{"CidImageWithAttachmentDispositionIsInline",
                 "Content-Type: image/png\r\nContent-ID: <<a1@x>>\r\nContent-Disposition: attachment; "
                 "filename=a.png\r\n",
                 "PNG",
                 "",
                 "",
                 {{"a1@x", "image/png", "a.png", "PNG"}},
                 {}},
        LeafCase{"InlineImageWithoutCidIsDropped",
                 "Content-Type: image/png\r\nContent-Disposition: inline\r\n",
                 "PNG",
                 "",
                 "",
                 {},
                 {}},
        LeafCase{"ContentIdOfOnlyBracketsNamesNoImage",
                 "Content-Type: image/png\r\nContent-ID: <>\r\n",
                 "PNG",
                 "",
                 "",
                 {},
                 {}},
        LeafCase{"CalendarWithMethodIsInvite",
                 "Content-Type: text/calendar; method=\" request \"\r\n",
                 kCal,
                 "",
                 "",
                 {},
                 {{"text/calendar", "invite.ics", "METHOD:REQUEST", kCal}}},
        LeafCase{"CalendarTakesContentTypeName",
                 "Content-Type: text/calendar; method=CANCEL; name=meet.ics\r\nContent-Disposition: inline\r\n",
                 kCal,
                 "",
                 "",
                 {},
                 {{"text/calendar", "meet.ics", "METHOD:CANCEL", kCal}}},
        LeafCase{"CalendarDispositionFilenameWins",
                 "Content-Type: text/calendar; name=b.ics\r\nContent-Disposition: attachment; filename=a.ics\r\n",
                 kCal,
                 "",
                 "",
                 {},
                 {{"text/calendar", "a.ics", "", kCal}}},
        LeafCase{"EmptyCalendarIsDropped", "Content-Type: text/calendar; method=request\r\n", "", "", "", {}, {}},
        LeafCase{"Utf8EncodedWordFilenameIsDecoded",
                 "Content-Type: application/zip\r\nContent-Disposition: attachment; "
                 "filename=\"=?utf-8?q?r=C3=A9sum=C3=A9.zip?=\"\r\n",
                 "PK",
                 "",
                 "",
                 {},
                 {{"application/zip", "r\xc3\xa9sum\xc3\xa9.zip", "", "PK"}}},
        LeafCase{"Windows1252EncodedWordInDispositionStays",
                 "Content-Type: application/zip\r\nContent-Disposition: attachment; "
                 "filename=\"=?windows-1252?q?caf=E9.zip?=\"\r\n",
                 "PK",
                 "",
                 "",
                 {},
                 {{"application/zip", "=?windows-1252?q?caf=E9.zip?=", "", "PK"}}},
        LeafCase{"Windows1252EncodedWordInContentTypeNameIsDecoded",
                 "Content-Type: application/zip; name=\"=?windows-1252?q?caf=E9.zip?=\"\r\n"
                 "Content-Disposition: attachment\r\n",
                 "PK",
                 "",
                 "",
                 {},
                 {{"application/zip", "caf\xc3\xa9.zip", "", "PK"}}},
        LeafCase{"Rfc2231FilenameIsDecoded",
                 "Content-Type: application/pdf\r\nContent-Disposition: attachment;\r\n"
                 " filename*0*=utf-8''na%C3;\r\n filename*1*=%AFve.pdf\r\n",
                 "%PDF",
                 "",
                 "",
                 {},
                 {{"application/pdf", "na\xc3\xafve.pdf", "", "%PDF"}}},
        LeafCase{"HtmlWithUnparsableParametersIsDropped",
                 "Content-Type: text/html; charset\r\n",
                 "<p>x</p>",
                 "",
                 "",
                 {},
                 {}},
        LeafCase{"Latin1QuotedPrintableIsConverted",
                 "Content-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n",
                 "na=EFve =\r\nend",
                 "na\xc3\xafve end",
                 "",
                 {},
                 {}},
        LeafCase{"LeafWithoutContentTypeIsPlainText", "X-Note: bare\r\n", "bare body", "bare body", "", {}, {}}),
    [](const ::testing::TestParamInfo<LeafCase>& i) { return std::string(i.param.name); });

TEST(ParseEmailBody, FirstNonEmptyPlainPartWinsAndEmptyOneDoesNotBlock) {
    // The first plain part has a zero-length body, so it must not claim the text slot; "second"
    // takes it and "third" is ignored. The HTML slot is filled independently by the same rule,
    // giving h1 over h2.
    const std::string msg =
        "Content-Type: multipart/mixed; boundary=q\r\n\r\n"
        "--q\r\nContent-Type: text/plain\r\n\r\n\r\n"
        "--q\r\nContent-Type: text/plain\r\n\r\nsecond\r\n"
        "--q\r\nContent-Type: text/plain\r\n\r\nthird\r\n"
        "--q\r\nContent-Type: text/html\r\n\r\n<i>h1</i>\r\n"
        "--q\r\nContent-Type: text/html\r\n\r\n<i>h2</i>\r\n--q--\r\n";
    const ParsedBody r = parseEmailBody(msg);
    EXPECT_EQ(r.TextBody, "second");
    EXPECT_EQ(r.HTMLBody, "<i>h1</i>");
}

// RFC 2231 continuations can spell a name of any length; what is kept fits a header line.
TEST(ParseEmailBody, FileNameBombIsCapped) {
    std::string disposition = "Content-Disposition: attachment";
    // Each piece sits on its own folded line, and the leading space makes it a continuation of the
    // same header. The 2000 pieces spell 120000 letters, and piece 2000 below adds the extension.
    for (int i = 0; i < 2000; ++i) disposition += ";\r\n filename*" + std::to_string(i) + "*=" + std::string(60, 'A');
    disposition += ";\r\n filename*2000*=.pdf";
    const std::string msg =
        "Content-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
        "--q\r\nContent-Type: application/pdf\r\n" +
        disposition + "\r\n\r\n%PDF\r\n--q--\r\n";
    const ParsedBody r = parseEmailBody(msg);
    ASSERT_EQ(r.Attachments.size(), 1u);
    // 251 letters plus the 4 bytes of ".pdf" make 255. The cut falls in the stem, so the extension
    // at the very end of the long name survives.
    EXPECT_EQ(r.Attachments[0].Filename, std::string(251, 'A') + ".pdf");
}

// Wraps leaf in depth multipart/mixed levels, with b0 outermost. The leaf must bring its own
// headers and blank line. From depth 11 on, "--b1" is also the start of "--b10", so the parser has
// to compare whole delimiter lines rather than prefixes.
std::string nested(int depth, const std::string& leaf) {
    std::string head, tail;
    for (int i = 0; i < depth; ++i) {
        const std::string b = "b" + std::to_string(i);
        head += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
        // Prepending puts the innermost closing delimiter first: depth 2 ends with "--b1--" and
        // then "--b0--".
        tail = "\r\n--" + b + "--" + tail;
    }
    return head + leaf + tail;
}

TEST(ParseEmailBody, NestedAlternativeIsFoundAtDepth) {
    const std::string alt =
        "Content-Type: multipart/alternative; boundary=alt\r\n\r\n"
        "--alt\r\nContent-Type: text/plain\r\n\r\ndeep text\r\n"
        "--alt\r\nContent-Type: text/html\r\n\r\n<b>deep</b>\r\n--alt--";
    // Twenty mixed levels plus the alternative itself make 21, well below the limit of 64 named in
    // the next test's log line.
    const ParsedBody r = parseEmailBody(nested(20, alt));
    EXPECT_EQ(r.TextBody, "deep text");
    EXPECT_EQ(r.HTMLBody, "<b>deep</b>");
}

TEST(ParseEmailBody, ThousandsDeepNestingDoesNotCrash) {
    // 65 is just past the limit, while the larger depths would show up recursion that grows with
    // the input.
    for (int depth : {65, 1000, 20000}) {
        // Created anew for each depth, so that lines()[0] is the message from this parse and not
        // from an earlier one.
        LogCapture log;
        const ParsedBody r = parseEmailBody(nested(depth, "Content-Type: text/plain\r\n\r\nbottom"));
        // Too deep to follow on either road: nothing found, but one fallback line.
        EXPECT_EQ(r.TextBody, "") << depth;
        ASSERT_FALSE(log.lines().empty()) << depth;
        EXPECT_EQ(log.lines()[0],
                  "[sync] parseEmailBody: MIME reader failed (multipart walk: nesting deeper than 64 "
                  "levels), using manual fallback");
    }
    // Within the cap the bottom is reached.
    EXPECT_EQ(parseEmailBody(nested(63, "Content-Type: text/plain\r\n\r\nbottom")).TextBody, "bottom");
}

// Each case makes the reader give up for a different reason and checks that the fallback still
// recovers the text. logLine is only the part inside the parentheses: "message read" for trouble
// with the outer headers or encoding, "multipart walk" for trouble met while going through a
// multipart.
TEST(ParseEmailBody, ReaderFailuresUseTheFallback) {
    struct Case {
        const char* name;
        std::string msg;
        std::string text;
        std::string logLine;
    };
    // The padding alone is 1048576 bytes, so the "X-Pad: " in front of it already takes the block
    // over the limit.
    const std::string bigHeader = "X-Pad: " + std::string(1048576, 'a') + "\r\n";
    // Expected texts keep their final "\r\n", except for the multipart without a boundary, whose
    // text comes back trimmed at both ends.
    const std::vector<Case> cases = {
        {"unknown top-level transfer encoding",
         "Content-Type: text/plain\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\nraw\r\n", "raw\r\n",
         "message read: unknown transfer encoding \"x-uuencode\""},
        {"header block over 1 MiB", bigHeader + "Content-Type: text/plain\r\n\r\nafter\r\n", "after\r\n",
         "message read: header block larger than 1048576 bytes"},
        {"multipart without boundary", "Content-Type: multipart/mixed\r\n\r\n  loose text \r\n", "loose text",
         "multipart walk: multipart without boundary"},
        {"unknown encoding of an inner part",
         "Content-Type: multipart/mixed; boundary=k\r\n\r\n--k\r\nContent-Type: text/plain\r\n"
         "Content-Transfer-Encoding: base65\r\n\r\nodd\r\n--k--\r\n",
         "odd\r\n", "multipart walk: unknown transfer encoding \"base65\""},
    };
    for (const Case& c : cases) {
        LogCapture log;
        const ParsedBody r = parseEmailBody(c.msg);
        EXPECT_EQ(r.TextBody, c.text) << c.name;
        // Exactly one line: the failure is reported once and the fallback has no skipped part to
        // add.
        ASSERT_EQ(log.lines().size(), 1u) << c.name;
        EXPECT_EQ(log.lines()[0],
                  "[sync] parseEmailBody: MIME reader failed (" + c.logLine + "), using manual fallback")
            << c.name;
    }
}

TEST(ParseEmailBody, HeaderBlockOfExactlyOneMebibyteIsRead) {
    std::string header = "Content-Type: text/plain\r\nX-Pad: ";
    // The size is read before the append, so 33 bytes of header text get 1048543 of padding and
    // the total is exactly 1048576. The "\r\n\r\n" added below comes on top, so the line breaks
    // that end the block must not count towards the limit.
    header += std::string(1048576 - header.size(), 'a');
    LogCapture log;
    EXPECT_EQ(parseEmailBody(header + "\r\n\r\nok").TextBody, "ok");
    // Without this check the test could pass through the fallback, which also finds the text after
    // an oversized header.
    EXPECT_TRUE(log.lines().empty());
}

// Strips every trailing CR and LF, not just one pair, so "a\r\n\r\n" becomes "a". Taking the
// string by value leaves the caller's copy untouched.
std::string withoutFinalLineBreak(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Every prefix of a real message (a connection cut at any byte) parses without crashing,
// and the bodies already complete in that prefix are found. Some prefixes (a header cut
// mid-value) go to the fallback, which keeps the part's final line break.
TEST(ParseEmailBody, EveryTruncationParses) {
    const std::string full = fixture("mixed_related_alternative.eml");
    LogCapture quiet;
    // The 9 is the length of "--alt--\r\n", so htmlEnd is the offset just past the close of the
    // alternative part, where both bodies are complete. The fixture must keep its CRLF line
    // endings, or the search finds nothing and the sum wraps round to a small number.
    const size_t htmlEnd = full.find("--alt--\r\n") + 9;
    // Runs from the empty message to the full one, both included. Below htmlEnd the only demand is
    // that the call returns.
    for (size_t n = 0; n <= full.size(); ++n) {
        const ParsedBody r = parseEmailBody(std::string_view(full).substr(0, n));
        if (n >= htmlEnd) {
            EXPECT_EQ(withoutFinalLineBreak(r.TextBody), "Caf\xc3\xa9 at ten.") << n;
            EXPECT_EQ(withoutFinalLineBreak(r.HTMLBody), "<p>Caf\xc3\xa9 at <img src=\"cid:logo7\"></p>") << n;
        }
    }
}

TEST(ParseEmailBody, ParallelParsesAgree) {
    const std::string msg = fixture("mixed_related_alternative.eml");
    const ParsedBody want = parseEmailBody(msg);
    std::vector<std::thread> threads;
    // One int per thread, so each thread writes only its own element and no lock is needed. A
    // vector<bool> would not do, since its neighbouring elements can share a byte.
    std::vector<int> same(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is shared by
        // reference and outlives the threads, which are joined before the function ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const ParsedBody r = parseEmailBody(msg);
                // The whole && chain is evaluated first and adds 1 or 0. The size comparison must
                // stay ahead of Attachments[1], since it stops the chain before a shorter result
                // is indexed.
                same[t] += r.TextBody == want.TextBody && r.HTMLBody == want.HTMLBody &&
                           r.Attachments.size() == want.Attachments.size() &&
                           r.Attachments[1].ContentID == want.Attachments[1].ContentID;
            }
        });
    }
    // Joining first makes the threads' counts visible here, so the assertions run on the main
    // thread with final values.
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(same[t], 50);
}

}  // namespace

}  // namespace mime_body_test
