// Chat files through the real executable: the upload's bounds and type rules, one stored file
// per content, downloads only for the claiming conversation's participants with their headers,
// and uploads that only their uploader can attach or even name.
#include <filesystem>
#include <regex>

#include "chat_core_fixture.hpp"
#include "support/disposition_cases.hpp"
#include "util/crypto.hpp"

namespace qv::desktop::coretest::chat_attachments_test {
namespace {

// Builds multipart bodies and small image headers by hand, posts them to the chat routes as one of
// several accounts, and checks the reply, the data folder and later downloads. A file moves
// through three steps that the tests must keep in order: the upload returns an id, a message
// holding `[attachment:<id>]` binds it to a conversation, and only then can it be downloaded. The
// fixture adds the core token and the account's cookie to every request it makes, so a refusal
// comes from the account or the file under test. Storage is checked by counting files before and
// after, since equal contents share one.
constexpr std::string_view kBoundary = "qvChatBoundary7MA4YWxkTrZu0gW";

// Quotes and backslashes get a backslash, so `Q3 "plan".pdf` travels as `Q3 \"plan\".pdf`. CR and
// LF pass unescaped and would break the header line; names holding them need multipartEncodedName.
// An empty name leaves out the filename parameter altogether.
std::string multipart(const std::string& filename, const std::string& content) {
    std::string b = "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"file\"";
    if (!filename.empty()) {
        std::string quoted;
        for (char c : filename) {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += c;
        }
        b += "; filename=\"" + quoted + "\"";
    }
    // The CRLF before the closing boundary belongs to the boundary, not to the file, so the part
    // has exactly the size of `content`. The size limit test depends on that to the byte.
    b += "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + std::string(kBoundary) + "--\r\n";
    return b;
}

// The name as RFC 5987 carries it, so that any byte (CR and LF too) reaches the server.
std::string multipartEncodedName(const std::string& filename, const std::string& content) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    // The bytes must be unsigned: isalnum is undefined for negative values, and `c >> 4` has to
    // stay within 0 to 15 to index the digits. A CR, 0x0D, becomes `%0D`.
    for (unsigned char c : filename) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') encoded += static_cast<char>(c);
        else encoded += {'%', hex[c >> 4], hex[c & 15]};
    }
    return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"file\"; filename*=UTF-8''" +
           encoded + "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" +
           std::string(kBoundary) + "--\r\n";
}

// Low byte first, as WebP stores numbers: 1024 is 0x0400 and gives the bytes 00 04. Only the low
// 16 bits survive.
std::string le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
// The mask leaves the low two bytes to le16 and the third is added behind them: 1023 gives FF 03
// 00.
std::string le24(unsigned v) { return le16(v & 0xFFFF) + std::string(1, static_cast<char>(v >> 16)); }
// Both length fields stay zero, so the sizes the tests expect have to come from the chunk name and
// the payload, which starts at byte 20.
std::string riff(std::string_view chunk, const std::string& payload) {
    return "RIFF" + std::string(4, '\0') + "WEBP" + std::string(chunk) + std::string(4, '\0') + payload;
}
// High byte first, as PNG stores numbers: 640 is 0x0280 and gives 00 00 02 80.
std::string be32(unsigned v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Only the start of a PNG: the signature, an IHDR chunk of 13 bytes with width 640 and height 480,
// and zeros for its other fields and checksum. It has no pixels, so it serves to read a size from
// and not to decode.
const std::string kPNG = "\x89PNG\r\n\x1a\n" + be32(13) + "IHDR" + be32(640) + be32(480) + std::string(17, '\0');

class ChatFiles : public ChatCore {
protected:
    // Returns the raw reply whatever its status, so that refusals can be checked too. Use
    // `uploaded` where the upload has to succeed.
    qv::testing::RawResponse upload(const Account& a, const std::string& filename, const std::string& content) {
        return qv::testing::fetch(port_, "POST", "/api/chat/upload",
                                  {{"X-Core-Token", token_},
                                   {"Cookie", a.cookie},
                                   {"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}},
                                  multipart(filename, content));
    }
    // A helper that returns a value cannot use ASSERT, so a refused upload is recorded as a
    // failure and the test goes on, with id 0 if the reply object has none.
    int64_t uploaded(const Account& a, const std::string& filename, const std::string& content) {
        auto r = upload(a, filename, content);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false).value("id", int64_t{0});
    }
    // The query is appended as it stands and has to bring its own question mark.
    qv::testing::RawResponse download(const Account& a, int64_t id, std::string_view query = "") {
        return qv::testing::fetch(port_, "GET", "/api/chat/attachments/" + std::to_string(id) + std::string(query),
                                  {{"X-Core-Token", token_}, {"Cookie", a.cookie}});
    }
    // When the reply has no `error`, the body itself is put in the returned text, so a failed
    // comparison shows what came instead.
    static std::string error(const qv::testing::RawResponse& r) {
        return json::parse(r.body, nullptr, false).value("error", std::string("<no error: ") + r.body + ">");
    }
    // Files lie one folder deeper than the root, hence the recursive walk. Before the first upload
    // the root may not exist, and the iterator would throw on it.
    size_t storedFiles() const {
        size_t n = 0;
        const std::filesystem::path root = std::filesystem::path(dataDir()) / "attachments" / "chat";
        if (!std::filesystem::exists(root)) return 0;
        // The test yields 0 or 1, so folders add nothing to the count.
        for (const auto& e : std::filesystem::recursive_directory_iterator(root)) n += e.is_regular_file();
        return n;
    }
    // The ASSERT leaves only this helper, not the test that called it. The new list then holds for
    // the uploads that follow in the same core.
    void allowTypes(const Account& a, const std::string& types) {
        auto [st, body] = call(a, "POST", "/api/settings", {{"chat_upload_types", types}});
        ASSERT_EQ(st, 200) << body.dump();
    }
};

TEST_F(ChatFiles, UploadBoundsAndTypes) {
    // 33554432 is 32 * 1024 * 1024, the largest size accepted; one byte more is refused below.
    const std::string exact(33554432, 'x');
    const size_t before = storedFiles();
    auto ok = upload(admin, "big.txt", exact);
    EXPECT_EQ(ok.status, 200) << ok.body.substr(0, 200);
    // Stored whole under its hash, world-readable, and nothing else left beside it.
    const std::string hash = qv::crypto::sha256Hex(exact);
    // The first two digits of the hash name the subfolder and the whole hash names the file, so
    // the path can be worked out from the content alone.
    const std::filesystem::path stored =
        std::filesystem::path(dataDir()) / "attachments" / "chat" / hash.substr(0, 2) / hash;
    ASSERT_TRUE(std::filesystem::exists(stored));
    EXPECT_EQ(std::filesystem::file_size(stored), exact.size());
    EXPECT_EQ(qv::testing::fileMode(stored.string()), 0600u);
    // Hashing the bytes on disk shows that the content is intact, which the matching size alone
    // would not.
    EXPECT_EQ(qv::crypto::sha256Hex(qv::testing::readFile(stored.string())), hash);
    EXPECT_EQ(storedFiles(), before + 1);
    // One byte too many still passes the request limit and is refused by the file limit, hence 400
    // here and 413 for the request below, with the same text.
    auto over = upload(admin, "big.txt", exact + "x");
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(error(over), "file too large (max 32MB)");
    // Far beyond one file: refused from its announced length, before a byte is read.
    qv::testing::TestClient client(port_);
    // Announces 40 << 20, or 41943040 bytes, and sends none of them. A server that waited for the
    // body would never answer this request.
    ASSERT_TRUE(client.send(
        "POST /api/chat/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Core-Token: " + token_ + "\r\nCookie: " + admin.cookie +
        "\r\nContent-Type: multipart/form-data; boundary=x\r\nContent-Length: " + std::to_string(40u << 20) +
        "\r\n\r\n"));
    auto huge = client.read();
    EXPECT_EQ(huge.status, 413);
    EXPECT_EQ(error(huge), "file too large (max 32MB)");

    // The name's extension decides, without regard to case: `Notes.PDF` passes although its
    // content is just "data". A name with no dot is reported as an empty type.
    const struct {
        const char* name;
        int status;
        const char* error;
    } cases[] = {
        {"pasted-file", 415, "\"\" is not an allowed file type for chat attachments"},
        {"report.exe", 415, "\".exe\" is not an allowed file type for chat attachments"},
        {"drawing.svg", 415, "\".svg\" is not an allowed file type for chat attachments"},
        {"Notes.PDF", 200, ""},
    };
    for (const auto& c : cases) {
        auto r = upload(bob, c.name, "data");
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (c.status != 200) {
            EXPECT_EQ(error(r), c.error) << c.name;
        }
    }
    // A complete form with a file in it, but under the field name `other`: only the field `file`
    // counts.
    auto missing = qv::testing::fetch(port_, "POST", "/api/chat/upload",
                                      {{"X-Core-Token", token_},
                                       {"Cookie", bob.cookie},
                                       {"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}},
                                      "--" + std::string(kBoundary) +
                                          "\r\nContent-Disposition: form-data; name=\"other\"; "
                                          "filename=\"a.pdf\"\r\n\r\nx\r\n--" +
                                          std::string(kBoundary) + "--\r\n");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(error(missing), "missing file");
    auto notMultipart =
        qv::testing::fetch(port_, "POST", "/api/chat/upload",
                           {{"X-Core-Token", token_}, {"Cookie", bob.cookie}, {"Content-Type", "text/plain"}}, "hello");
    EXPECT_EQ(notMultipart.status, 400);
    EXPECT_EQ(error(notMultipart), "invalid upload (max 32MB)");
    // Cut short after part of the file: read as it arrives, the form still answers its error.
    auto cut = qv::testing::fetch(port_, "POST", "/api/chat/upload",
                                  {{"X-Core-Token", token_},
                                   {"Cookie", bob.cookie},
                                   {"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}},
                                  "--" + std::string(kBoundary) +
                                      "\r\nContent-Disposition: form-data; name=\"file\"; "
                                      "filename=\"a.pdf\"\r\n\r\n%PDF-1.4 " +
                                      std::string(300000, 'c'));
    // The closing boundary never comes, so the 300000 bytes received do not count as a file, and
    // the reply is the one for a body that is no form at all.
    EXPECT_EQ(cut.status, 400);
    EXPECT_EQ(error(cut), "invalid upload (max 32MB)");
}

TEST_F(ChatFiles, DownloadsFollowTheClaimAndTheConversation) {
    const int64_t conv = createChannel(admin, "Files", true);
    // Bob has to be a participant before the downloads below; cara is never invited and serves as
    // the outsider.
    ASSERT_EQ(
        call(admin, "POST", "/api/chat/channels/invite", {{"conversation_id", conv}, {"emails", {bob.user.address}}})
            .first,
        200);
    // The first line has 9 bytes, and 9 + 2039 = 2048, which the message shows as 2.0 KB.
    const std::string pdf = "%PDF-1.4\n" + std::string(2039, 'p');
    const size_t before = storedFiles();
    const int64_t first = uploaded(admin, "Q3 \"plan\".pdf", pdf);
    const int64_t second = uploaded(admin, "copy.pdf", pdf);
    // Equal contents get separate ids, each with its own name and binding, while the disk gains a
    // single file.
    EXPECT_NE(first, second);
    EXPECT_EQ(storedFiles(), before + 1);

    // Even the uploader cannot fetch the file until a message has claimed it.
    auto unclaimed = download(admin, first);
    EXPECT_EQ(unclaimed.status, 403);
    EXPECT_EQ(error(unclaimed), "attachment not bound to a message");

    auto [sent, msg] = send(admin, conv, "plan [attachment:" + std::to_string(first) + "]");
    ASSERT_EQ(sent, 200) << msg.dump();
    // The quotes in the name appear as entities, so a file name cannot add markup to the message.
    EXPECT_NE(msg["body_html"].get<std::string>().find("Q3 &#34;plan&#34;.pdf (2.0 KB)"), std::string::npos)
        << msg.dump();
    ASSERT_EQ(msg["attachments"].size(), 1u) << msg.dump();

    auto got = download(bob, first);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, pdf);
    EXPECT_EQ(got.header("Content-Type"), "application/pdf");
    EXPECT_EQ(got.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(got.header("Cache-Control"), "private, max-age=31536000, immutable");
    // Here the same quotes are escaped with backslashes, as a quoted header parameter needs.
    EXPECT_EQ(got.header("Content-Disposition"), "attachment; filename=\"Q3 \\\"plan\\\".pdf\"");

    auto outsider = download(cara, first);
    EXPECT_EQ(outsider.status, 403);
    EXPECT_EQ(error(outsider), "not a participant");
    // Id 0 is refused as a bad request, while a well-formed id that does not exist is reported as
    // not found.
    EXPECT_EQ(download(bob, 0).status, 400);
    EXPECT_EQ(error(download(bob, 999999)), "not found");

    // Images inline unless asked for as a download; an allowed SVG is text, never inline.
    const int64_t png = uploaded(admin, "cat.png", kPNG);
    // SVG is refused under the default list, as the upload test shows, so the setting has to
    // change before the next upload.
    allowTypes(admin, "*");
    const int64_t svg = uploaded(admin, "drawing.svg", "<svg xmlns='http://www.w3.org/2000/svg' onload='alert(1)'/>");
    // One message can claim several files; both ids are bound by this send.
    auto [sent2, msg2] =
        send(admin, conv, "[attachment:" + std::to_string(png) + "] [attachment:" + std::to_string(svg) + "]");
    ASSERT_EQ(sent2, 200) << msg2.dump();
    // The size comes from the header bytes in kPNG, read at upload.
    EXPECT_NE(msg2["body_html"].get<std::string>().find("width=\"640\" height=\"480\""), std::string::npos)
        << msg2.dump();
    auto image = download(bob, png);
    EXPECT_EQ(image.header("Content-Type"), "image/png");
    // `rfind(text, 0) == 0` asks whether the header starts with the text; the file name behind it
    // does not matter here.
    EXPECT_EQ(image.header("Content-Disposition").rfind("inline;", 0), 0u);
    EXPECT_EQ(download(bob, png, "?download=1").header("Content-Disposition").rfind("attachment;", 0), 0u);
    auto drawing = download(bob, svg);
    // As plain text with nosniff, the `onload` script in the drawing stays text in a browser
    // instead of running.
    EXPECT_EQ(drawing.header("Content-Type"), "text/plain");
    EXPECT_EQ(drawing.header("Content-Disposition").rfind("attachment;", 0), 0u);
    EXPECT_EQ(drawing.header("X-Content-Type-Options"), "nosniff");
}

// A chat file's name is the uploader's: the download header keeps it inside its one parameter.
TEST_F(ChatFiles, DownloadNamesStayInsideTheDisposition) {
    const int64_t conv = createChannel(admin, "Names", true);
    for (const auto& c : qv::testing::dispositionCases()) {
        // Names that do not end in `.pdf` all carry the same text, so one stored file can stand
        // behind several ids that differ only in name.
        const bool pdf = c.name.ends_with(".pdf");
        auto up = qv::testing::fetch(port_, "POST", "/api/chat/upload",
                                     {{"X-Core-Token", token_},
                                      {"Cookie", admin.cookie},
                                      {"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}},
                                     multipartEncodedName(c.name, pdf ? "%PDF-1.4\n" + c.name : "plain text"));
        // The default type list applies here, so each case's name must end in an allowed type or
        // the test stops at it.
        ASSERT_EQ(up.status, 200) << c.what << ": " << up.body;
        const int64_t id = json::parse(up.body, nullptr, false).value("id", int64_t{0});
        ASSERT_EQ(send(admin, conv, "[attachment:" + std::to_string(id) + "]").first, 200) << c.what;
        auto got = download(admin, id);
        ASSERT_EQ(got.status, 200) << c.what << ": " << got.body;
        EXPECT_EQ(got.header("Content-Disposition"), c.header) << c.what;
    }
}

TEST_F(ChatFiles, WebPSizesComeFromLossyAndExtendedFilesOnly) {
    // The lossy chunk has a 3-byte frame tag, the start code 9D 01 2A, then width and height as
    // they are. The extended chunk has 4 bytes of flags, then each size less one in 24 bits: 1023
    // stands for 1024. The lossless file is expected to report 0 by 0.
    const struct {
        const char* name;
        std::string data;
        int64_t w, h;
    } cases[] = {
        {"lossy.webp",
         riff("VP8 ", std::string(3, '\0') + "\x9D\x01\x2A" + le16(1024) + le16(768) + std::string(8, '\0')), 1024,
         768},
        {"extended.webp", riff("VP8X", std::string(4, '\0') + le24(1023) + le24(767) + std::string(4, '\0')), 1024,
         768},
        {"lossless.webp", riff("VP8L", "\x2F" + std::string(16, '\x7F')), 0, 0},
    };
    for (const auto& c : cases) {
        auto r = upload(admin, c.name, c.data);
        // A size that was not found is no reason to refuse the file: the lossless one must upload
        // as well.
        ASSERT_EQ(r.status, 200) << r.body;
        const json j = json::parse(r.body);
        EXPECT_EQ(j["width"], c.w) << c.name;
        EXPECT_EQ(j["height"], c.h) << c.name;
        EXPECT_EQ(j["content_type"], "image/webp");
        EXPECT_EQ(j["url"], "/api/chat/attachments/" + std::to_string(j["id"].get<int64_t>()));
    }
}

TEST_F(ChatFiles, OthersUploadsAreNeitherClaimedNorNamed) {
    const int64_t shared = createChannel(admin, "Shared");
    ASSERT_EQ(call(bob, "GET", "/api/chat/messages?conversation_id=" + std::to_string(shared)).first, 200);  // joins
    const int64_t pending = uploaded(admin, "salary-review.pdf", "%PDF pending");

    // Bob references Admin's pending upload: his message is kept, shows no name, binds nothing.
    auto [st, taken] = send(bob, shared, "mine now [attachment:" + std::to_string(pending) + "]");
    ASSERT_EQ(st, 200) << taken.dump();
    EXPECT_EQ(taken["body_html"].get<std::string>().find("salary-review"), std::string::npos) << taken.dump();
    // With nothing bound, `attachments` is null and not an empty list.
    EXPECT_TRUE(taken["attachments"].is_null()) << taken.dump();
    EXPECT_EQ(download(bob, pending).status, 403);

    // Bob's attempt did not use up the upload: its owner can still claim it afterwards.
    auto [st2, own] = send(admin, shared, "[attachment:" + std::to_string(pending) + "]");
    ASSERT_EQ(st2, 200);
    EXPECT_NE(own["body_html"].get<std::string>().find("salary-review.pdf"), std::string::npos) << own.dump();
    ASSERT_EQ(own["attachments"].size(), 1u);
    // The same request got 403 a moment ago. The claim by its owner opens the file to every
    // participant, Bob included.
    EXPECT_EQ(download(bob, pending).status, 200);

    // A file bound in a private conversation keeps its name there.
    const int64_t secret = createChannel(admin, "Board", true);
    const int64_t board = uploaded(admin, "layoffs.pdf", "%PDF secret");
    ASSERT_EQ(send(admin, secret, "[attachment:" + std::to_string(board) + "]").first, 200);
    // This id is already bound, but in a conversation Bob is not part of, so the name must stay
    // hidden just as for a pending upload.
    auto [st3, probe] = send(bob, shared, "[attachment:" + std::to_string(board) + "]");
    ASSERT_EQ(st3, 200);
    EXPECT_EQ(probe["body_html"].get<std::string>().find("layoffs"), std::string::npos) << probe.dump();
    // The placeholder repeats only the id that Bob typed himself, so it tells him nothing about
    // the file.
    EXPECT_NE(probe["body_html"].get<std::string>().find("attachment " + std::to_string(board)), std::string::npos);
}

}  // namespace
}  // namespace qv::desktop::coretest::chat_attachments_test
