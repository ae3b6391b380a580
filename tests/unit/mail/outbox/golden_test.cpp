// Whole message texts against files kept beside the test. QV_UPDATE_GOLDEN=1 rewrites them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "mail/outbox/message.hpp"
#include "unit/mail/outbox/fake_env.hpp"

namespace outbox_golden_test {

using namespace qv::mail::outbox;

// QV_OUTBOX_GOLDEN_DIR must be defined by the build as a string, without a slash at its end.
std::string goldenPath(const std::string& name) { return std::string(QV_OUTBOX_GOLDEN_DIR) + "/" + name; }

// An update run writes the file and then goes through the same comparison, so it passes whenever
// the write worked. Check the changed files by eye before keeping them. The assertion for a
// missing file leaves only this function, and the calling test continues.
void expectGolden(const std::string& name, const std::string& text) {
    const std::string path = goldenPath(name);
    if (const char* up = std::getenv("QV_UPDATE_GOLDEN"); up && std::string(up) == "1") {
        // The unnamed stream closes at the end of this statement, so the text is on disk before it
        // is read back. Binary mode on both sides keeps CRLF from being translated on platforms
        // that do so.
        std::ofstream(path, std::ios::binary) << text;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing golden file " << path;
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(text, ss.str()) << "golden file " << name;
}

// A small PNG (1x1) as data URI and as bytes.
const char kPixelB64[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

std::string tinyPDF() {
    return "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
           "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
}

TEST(OutgoingFormatGolden, TextHTMLInlineImageAndPDF) {
    OutgoingMessage m;
    m.From = "ann@example.org";
    m.To = {"bob@example.net", "carol@example.net"};
    m.Cc = {"dave@example.com"};
    m.Bcc = {"eve@example.com"};
    m.Subject = "Quarterly report";
    // Gives the encoder several special cases at once: an equals sign, a character of three bytes,
    // a space before a line break and a line that starts with a dot.
    m.BodyText = "Hello Bob,\n\nthe report is attached. Costs = 12 \xE2\x82\xAC. \n.a line with a leading dot\nBye";
    m.BodyHTML = std::string("<p>Hello Bob,</p><p><img src=\"data:image/png;filename=pixel.png;base64,") + kPixelB64 +
                 "\" alt=\"px\"></p>\r\n<p>Costs = 12 &euro;</p>";
    m.Attachments.push_back({"report.pdf", "application/pdf", bytesContent(tinyPDF()), ""});
    m.Username = "ann@example.org";
    m.Password = "secret";
    // Message-ID, date and boundaries depend on clock, random bytes and zone. With real ones the
    // text would differ on each run and could never match a file.
    auto text = buildMessage(m, qv::outboxtest::fakeEnv());
    ASSERT_TRUE(text.ok()) << text.error().message;
    expectGolden("text_html_image_pdf.eml", *text);
    EXPECT_EQ(text->find("eve@example.com"), std::string::npos);
    EXPECT_EQ(text->find("secret"), std::string::npos);
}

TEST(OutgoingFormatGolden, HTMLOnlyIsSinglePartWithoutFinalLineEnd) {
    OutgoingMessage m;
    m.From = "ann@example.org";
    m.To = {"bob@example.net"};
    m.Subject = "Hi";
    m.BodyHTML = "<p>Hi</p>\n<p>Line two</p>";
    auto text = buildMessage(m, qv::outboxtest::fakeEnv());
    ASSERT_TRUE(text.ok());
    expectGolden("html_only.eml", *text);
}

TEST(OutgoingFormatGolden, TextOnlyAndNothingAtAll) {
    OutgoingMessage m;
    m.From = "ann@example.org";
    m.To = {"bob@example.net"};
    m.Subject = "Plain";
    // The 200 letters do not fit on one encoded line, and the two spaces differ: one stands before
    // a line break, the other ends the text.
    m.BodyText = std::string(200, 'x') + "\ntrailing space \nend ";
    auto text = buildMessage(m, qv::outboxtest::fakeEnv());
    ASSERT_TRUE(text.ok());
    expectGolden("text_only.eml", *text);

    OutgoingMessage empty;
    empty.From = "ann@example.org";
    auto none = buildMessage(empty, qv::outboxtest::fakeEnv());
    ASSERT_TRUE(none.ok());
    expectGolden("empty.eml", *none);
}

}  // namespace outbox_golden_test
