/*
 * Tests how an outgoing message becomes text, from the encoders for single lines, headers and
 * addresses up to complete results of buildMessage. Where clock, random bytes or zone matter,
 * fakeEnv supplies fixed ones, so IDs, dates and boundaries can be predicted from the start value
 * and step. Each reading moves that clock on, which means the order in which the builder takes its
 * readings is part of what some tests expect. Whole texts are searched or cut into CRLF lines
 * instead of being compared in full. The last test covers the base64 decoder that other tests here
 * rely on.
 */
#include <gtest/gtest.h>

#include "mail/outbox/format_detail.hpp"
#include "mail/outbox/message.hpp"
#include "unit/mail/outbox/fake_env.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace outbox_message_test {

using namespace qv::mail::outbox;
using qv::outboxtest::fakeEnv;
namespace base64 = qv::base64;

// Only the pair CR LF separates lines; a lone CR or LF stays inside its line and makes the
// comparison fail.
std::vector<std::string> crlfLines(const std::string& s) { return qv::text::split(s, "\r\n"); }

// A space or tab is escaped only when a line break follows, and one at the very end of the text
// stays as it is. A lone CR counts as a line break here, unlike in normalizeCRLF.
TEST(QuotedPrintable, CasesFromTheFormat) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"plain text", "plain text"},
        {"a=b", "a=3Db"},
        {"tail \nnext", "tail=20\r\nnext"},
        {"tab\t\r\nnext", "tab=09\r\nnext"},
        {"ends with space ", "ends with space "},
        {"lone\rcr", "lone\r\ncr"},
        {"caf\xC3\xA9", "caf=C3=A9"},
        {"\x7F~!", "=7F~!"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::quotedPrintableEncode(c.in), c.want) << c.in;
}

TEST(QuotedPrintable, LongLineWrapsAtSeventyFiveAndNeverSplitsAnEscape) {
    // The closing "=" marks a soft break and comes on top of the 75 characters: 200 letters give
    // 75, 75 and 50.
    const auto lines = crlfLines(detail::quotedPrintableEncode(std::string(200, 'x')));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string(75, 'x') + "=");
    EXPECT_EQ(lines[1], std::string(75, 'x') + "=");
    EXPECT_EQ(lines[2], std::string(50, 'x'));

    // 74 letters then "=": the escape does not fit on the line and moves whole.
    const auto esc = crlfLines(detail::quotedPrintableEncode(std::string(74, 'y') + "=z"));
    // "=3D" would bring the first line to 77 characters, so it is closed after 74 letters and the
    // escape opens the next one.
    ASSERT_EQ(esc.size(), 2u);
    EXPECT_EQ(esc[0], std::string(74, 'y') + "=");
    EXPECT_EQ(esc[1], "=3Dz");
}

TEST(NormalizeCRLF, EveryBreakBecomesCRLFAndLoneCRStays) {
    EXPECT_EQ(detail::normalizeCRLF("a\nb\r\nc\rd"), "a\r\nb\r\nc\rd");
}

// CR, LF and NUL vanish without a space in their place, so the would-be Bcc line runs on in the
// same header. Each invalid byte becomes its own U+FFFD, two for FF FE. The NUL case passes a
// length, since the string would otherwise end at the NUL.
TEST(StripHeaderUnsafe, RemovesBreaksAndReplacesInvalidBytes) {
    EXPECT_EQ(StripHeaderUnsafe("Hi\r\nBcc: x@y"), "HiBcc: x@y");
    EXPECT_EQ(StripHeaderUnsafe(std::string("a\0b", 3)), "ab");
    EXPECT_EQ(StripHeaderUnsafe("ok \xFF\xFE end"), "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
    EXPECT_EQ(StripHeaderUnsafe("\xE6\x97\xA5\xE6\x9C\xAC"), "\xE6\x97\xA5\xE6\x9C\xAC");
}

// The address is divided at its last "@", so quotes already typed around x@y are treated as
// content and escaped again. Letters outside ASCII need no quotes. Without an "@" the domain is
// left empty and no error is raised.
TEST(FromAddress, QuotesLocalPartsThatAreNotDotAtoms) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"ann@example.org", "<ann@example.org>"},
        {"first.last+tag@example.org", "<first.last+tag@example.org>"},
        {"a b@example.org", "<\"a b\"@example.org>"},
        {".ann@example.org", "<\".ann\"@example.org>"},
        {"an..n@example.org", "<\"an..n\"@example.org>"},
        {"say\"hi\\@example.org", "<\"say\\\"hi\\\\\"@example.org>"},
        {"\"x@y\"@example.org", "<\"\\\"x@y\\\"\"@example.org>"},
        {"j\xC3\xB6rg@example.org", "<j\xC3\xB6rg@example.org>"},
        {"nohost", "<nohost@>"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::formatFromAddress(c.in), c.want) << c.in;
}

TEST(MessageID, DomainFromASingleAtSignElseLocalhost) {
    // Step 0 stops the clock, so all three calls read 0x1234. The ID holds that reading in hex,
    // then the 16 fixed bytes a0 to af.
    auto env = fakeEnv(0x1234, 0);
    EXPECT_EQ(detail::generateMessageID("ann@example.org", env), "<1234.a0a1a2a3a4a5a6a7a8a9aaabacadaeaf@example.org>");
    EXPECT_NE(detail::generateMessageID("nohost", env).find("@localhost>"), std::string::npos);
    EXPECT_NE(detail::generateMessageID("a@b@c", env).find("@localhost>"), std::string::npos);
}

TEST(MessageDate, WrittenInTheGivenZone) {
    EXPECT_EQ(detail::formatMessageDate(qv::outboxtest::kBaseNanos, fakeEnv()), "Tue, 03 Feb 2026 14:05:09 +0100");
    // The half-hour offset west of UTC checks the sign and the minutes: 13:05:09 less 3:30 is
    // 09:35:09.
    EXPECT_EQ(detail::formatMessageDate(qv::outboxtest::kBaseNanos, fakeEnv(0, 1, "America/St_Johns")),
              "Tue, 03 Feb 2026 09:35:09 -0330");
}

TEST(HeaderWords, AsciiStaysAndOtherTextIsEncoded) {
    EXPECT_EQ(detail::encodeHeaderWords("Plain subject"), "Plain subject");
    // The literal is split before "e" because a hex escape takes in every hex digit that follows
    // it.
    EXPECT_EQ(detail::encodeHeaderWords("Gr\xC3\xBC\xC3\x9F"
                                        "e"),
              "=?utf-8?b?R3LDvMOfZQ==?=");
    // Long text: several words of at most 75 characters, folded, never splitting a character.
    std::string longText;
    // 40 signs are 120 bytes, or 160 base64 characters. With 12 characters of framing, a word of
    // at most 75 has room for 60 of them, which is 45 bytes or 15 signs.
    for (int i = 0; i < 40; ++i) longText += "\xE2\x82\xAC";
    const auto lines = crlfLines(detail::encodeHeaderWords(longText));
    ASSERT_GT(lines.size(), 1u);
    std::string decoded;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Lines after the first start with the single space that marks a folded header.
        std::string w = i ? lines[i].substr(1) : lines[i];
        EXPECT_LE(w.size(), 75u);
        // Cuts off the 10 characters of "=?utf-8?b?" and the 2 of "?=". Each word is then checked
        // as UTF-8 on its own, which would fail if a character were divided between two words.
        auto bytes = base64::decode(w.substr(10, w.size() - 12), base64::kLenient);
        ASSERT_TRUE(bytes.ok());
        EXPECT_TRUE(qv::text::isValidUTF8(*bytes));
        decoded += *bytes;
    }
    EXPECT_EQ(decoded, longText);
    // Only the escaping is done here; the surrounding quotes are not added.
    EXPECT_EQ(detail::quoteFilenameParam("say \"hi\".txt"), "say \\\"hi\\\".txt");
    EXPECT_EQ(detail::quoteFilenameParam("back\\slash"), "back\\\\slash");
}

// The tab makes the first URI undecodable, so it stays in the HTML, while the line break inside
// the second is accepted. Number 1 and clock reading 100 are used up before the first image that
// is kept, which gets 2 and 101. Without a filename parameter the content ID also serves as the
// file name.
TEST(DataURIs, BadDataStaysAndLeavesAGapInTheNumbering) {
    const std::string html =
        "<img src=\"data:image/png;base64,AA\tAA\"><img src=\"data:image/gif;base64,R0lG\r\nODlh\">"
        "<i style=\"background:url(data:image/png;base64,QUJD)\"></i>";
    auto ex = detail::extractDataURIs(html, fakeEnv(100, 1));
    ASSERT_EQ(ex.images.size(), 2u);
    EXPECT_EQ(ex.images[0].ContentID, "quorvane-inline-2-101");
    EXPECT_EQ(ex.images[0].Filename, "quorvane-inline-2-101");
    EXPECT_EQ(ex.images[0].ContentType, "image/gif");
    EXPECT_EQ(*readContent(ex.images[0].Content), "GIF89a");
    EXPECT_EQ(ex.images[1].ContentID, "quorvane-inline-3-102");
    EXPECT_EQ(ex.html,
              "<img src=\"data:image/png;base64,AA\tAA\"><img src=\"cid:quorvane-inline-2-101\">"
              "<i style=\"background:url(cid:quorvane-inline-3-102)\"></i>");
    // QUJ lacks its padding and is refused, even though a file name is given.
    auto padless = detail::extractDataURIs("data:image/png;filename=x.png;base64,QUJ", fakeEnv());
    EXPECT_TRUE(padless.images.empty());
    EXPECT_EQ(padless.html, "data:image/png;filename=x.png;base64,QUJ");
}

OutgoingMessage basic() {
    OutgoingMessage m;
    m.From = "ann@example.org";
    m.To = {"a@example.net"};
    m.Cc = {"b@example.net"};
    m.Bcc = {"c@example.net"};
    m.Subject = "Line\r\nBcc: injected@example.com";
    m.BodyText = "hello";
    m.BodyHTML = "<b>hello</b>";
    return m;
}

TEST(BuildMessage, HeadersInOrderWithoutBccAndSubjectOnOneLine) {
    auto text = buildMessage(basic(), fakeEnv());
    ASSERT_TRUE(text.ok());
    const auto lines = crlfLines(*text);
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "From: <ann@example.org>");
    EXPECT_EQ(lines[1], "To: a@example.net");
    EXPECT_EQ(lines[2], "Cc: b@example.net");
    EXPECT_EQ(lines[3], "Subject: LineBcc: injected@example.com");
    EXPECT_EQ(lines[4].rfind("Date: ", 0), 0u);
    EXPECT_EQ(lines[5].rfind("Message-ID: <", 0), 0u);
    EXPECT_EQ(lines[6], "MIME-Version: 1.0");
    EXPECT_EQ(text->find("c@example.net"), std::string::npos);
    // Searches with the line feed in front because the letters "Bcc:" rightly remain inside the
    // Subject line.
    EXPECT_EQ(text->find("\nBcc"), std::string::npos);
}

TEST(BuildMessage, EmptyCcWritesNoLineAndEmptyToStillDoes) {
    OutgoingMessage m;
    m.From = "ann@example.org";
    m.BodyText = "x";
    auto text = buildMessage(m, fakeEnv());
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find("\r\nTo: \r\n"), std::string::npos);
    EXPECT_EQ(text->find("Cc:"), std::string::npos);
}

// If the inner boundary were a prefix of the outer one, a reader that matches delimiters by their
// beginning would take an outer delimiter for an inner one. The inner suffix is therefore 1, or 2
// when the outer suffix starts with 1.
TEST(BuildMessage, InnerBoundaryIsNeverAPrefixOfTheOuterOne) {
    // Readings: Message-ID, date, boundary, boundary suffix (start + 3 per step).
    struct Case {
        int64_t start, step;
        std::string outerEnd, innerEnd;
    } cases[] = {
        {1770123909000000787, 1, "-790", "-1"},  // suffix 790: "-1" is no prefix
        {1770123909000000003, 3, "-12", "-2"},   // suffix 12: "…-1" is a prefix of "…-12"
    };
    for (const auto& c : cases) {
        auto text = buildMessage(basic(), fakeEnv(c.start, c.step));
        ASSERT_TRUE(text.ok());
        // 27 and, below, 33 are the lengths of the searched texts up to and including the opening
        // quote, so each boundary starts right there.
        const size_t b = text->find("multipart/mixed; boundary=\"") + 27;
        const std::string outer = text->substr(b, text->find('"', b) - b);
        const size_t i = text->find("multipart/alternative; boundary=\"") + 33;
        const std::string inner = text->substr(i, text->find('"', i) - i);
        EXPECT_TRUE(qv::text::endsWith(outer, c.outerEnd)) << outer;
        EXPECT_TRUE(qv::text::endsWith(inner, c.innerEnd)) << inner;
        EXPECT_EQ(inner.substr(0, inner.rfind('-')), outer.substr(0, outer.rfind('-')));
    }
}

TEST(BuildMessage, AttachmentPartsTypeNameAndBase64Lines) {
    OutgoingMessage m;
    m.From = "ann@example.org";
    m.To = {"a@example.net"};
    m.Attachments.push_back({"odd \"name\".bin", "", bytesContent(std::string(100, '\x01')), ""});
    m.Attachments.push_back({"empty.txt", "text/plain\r\nX-Evil: 1", bytesContent(""), ""});
    auto text = buildMessage(m, fakeEnv());
    ASSERT_TRUE(text.ok());
    // A missing type falls back to application/octet-stream. The 100 bytes are written as lines of
    // 57 and 43. As 57 is a multiple of 3, a full line is 76 characters without padding, and
    // encoding line by line gives the same characters as encoding the whole.
    EXPECT_NE(text->find("Content-Type: application/octet-stream\r\n"
                         "Content-Disposition: attachment; filename=\"odd \\\"name\\\".bin\"\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\n" +
                         base64::encode(std::string(57, '\x01')) + "\r\n" + base64::encode(std::string(43, '\x01')) +
                         "\r\n--"),
              std::string::npos);
    // Empty content: headers, the empty line, then straight on to the closing delimiter.
    EXPECT_NE(text->find("Content-Type: text/plainX-Evil: 1\r\nContent-Disposition: attachment; "
                         "filename=\"empty.txt\"\r\nContent-Transfer-Encoding: base64\r\n\r\n--quorvane-"),
              std::string::npos);
}

// The reader hands over some bytes before it fails. The build must then return the reader's error
// unchanged, not a message with a shortened attachment.
TEST(BuildMessage, UnreadableAttachmentFailsWithItsOwnError) {
    OutgoingMessage m = basic();
    m.Attachments.push_back({"x", "",
                             [](const ByteSink& sink) {
                                 sink("partial");
                                 return qv::Status(qv::Error("disk read: boom"));
                             },
                             ""});
    auto text = buildMessage(m, fakeEnv());
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message, "disk read: boom");
}

TEST(Base64, RoundTripAndStrictDecoding) {
    // Lengths 0 to 6 cover each remainder modulo 3, and so no, one and two padding characters.
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        auto d = base64::decode(base64::encode(s), base64::kLenient);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(*d, s);
    }
    EXPECT_EQ(*base64::decode("Zm9v\r\nYmFy", base64::kLenient), "foobar");
    // Even kLenient insists on padding. The reported position is the input's length, where the
    // missing character was due. Spaces, foreign characters, data after padding and a third "="
    // are refused as well.
    EXPECT_EQ(base64::decode("Zm9", base64::kLenient).error().message, "illegal base64 data at input byte 3");
    EXPECT_FALSE(base64::decode("Zm9v!", base64::kLenient).ok());
    EXPECT_FALSE(base64::decode("Zg==Zg==", base64::kLenient).ok());
    EXPECT_FALSE(base64::decode("Z===", base64::kLenient).ok());
    EXPECT_FALSE(base64::decode("Zm 9v", base64::kLenient).ok());
}

}  // namespace outbox_message_test
