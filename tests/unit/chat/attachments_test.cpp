// Chat files without HTTP: the extension table, image sizes from header bytes, the refusal
// text, the content-addressed file store with its modes, who may claim and who may see an
// upload, and the download's Content-Disposition.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "chat/attachments.hpp"
#include "util/content_disposition.hpp"
#include "util/crypto.hpp"

namespace qv::chat::attachments_test {
namespace {

// Builds tiny image headers byte by byte and checks what the chat attachment code makes of them,
// then tests file storage, access rules and download names. The helpers here write numbers in the
// byte order each format uses, so the expected sizes can be read straight from the constants. Size
// detection runs both on a string in memory and on a source read in pieces, and the two must
// agree. The storage tests share a fixture that gives each one an empty folder.
std::string le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
// The low 16 bits go first and the top byte last, so the value must fit in 24 bits.
std::string le24(unsigned v) { return le16(v & 0xFFFF) + std::string(1, static_cast<char>(v >> 16)); }
std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
// Splitting into halves keeps each one within the 16 bits that be16 can write.
std::string be32(unsigned v) { return be16(v >> 16) + be16(v & 0xFFFF); }

// The payload starts at byte 20: four each for RIFF, the file size, WEBP, the chunk name and the
// chunk size. Both sizes are left at 0.
std::string webp(std::string_view chunk, const std::string& payload) {
    const std::string body = "WEBP" + std::string(chunk) + be32(0) + payload;  // chunk size unread
    return "RIFF" + be32(0) + body;
}
// Width lies in bytes 16 to 19 and height in 20 to 23, so a parser needs 24 bytes. The "short png"
// case keeps 23 and loses the last byte of the height.
const std::string kPNG = "\x89PNG\r\n\x1a\n" + be32(13) + "IHDR" + be32(640) + be32(480) + std::string(9, '\0');
const std::string kGIF = "GIF89a" + le16(320) + le16(200) + std::string(4, '\0');
// APP0, a Huffman table (C4, not a frame), then a baseline frame of 800 by 600.
const std::string kJPEG = std::string("\xFF\xD8\xFF\xE0", 4) + be16(16) + std::string("JFIF\0", 5) +
                          std::string(9, '\0') + "\xFF\xC4" + be16(4) + std::string(2, '\0') + "\xFF\xC0" + be16(17) +
                          "\x08" + be16(600) + be16(800) + std::string(12, '\0');
// Three zero bytes and three marker bytes follow the 20-byte header, which puts the width at byte
// 26 and the height at 28. The "short webp" case stops after 29 bytes, in the middle of the
// height.
const std::string kLossy =
    webp("VP8 ", std::string(3, '\0') + "\x9D\x01\x2A" + le16(1024) + le16(768) + std::string(8, '\0'));
// This chunk stores each dimension less one, so 1023 and 767 stand for 1024 by 768.
const std::string kExtended = webp("VP8X", std::string(4, '\0') + le24(1023) + le24(767) + std::string(4, '\0'));
// No size is expected for this chunk kind: the table below wants 0 by 0.
const std::string kLossless = webp("VP8L", "\x2F" + std::string(16, '\x7F'));

// Content read in pieces, as a spooled upload is; `read` counts the bytes handed out.
ContentSource sourceOf(const std::string& data, uint64_t* read = nullptr) {
    // The source keeps a reference to the string, not a copy, so the string must outlive it. A
    // temporary that ends with the statement would do only if the source is used within that
    // statement.
    ContentSource src;
    src.size = data.size();
    src.readAt = [&data, read](uint64_t off, char* out, size_t n) -> Result<size_t> {
        // Reading at or past the end yields 0 bytes, the sign of the end. Without this check, copy
        // would throw for an offset beyond the size.
        if (off >= data.size()) return size_t{0};
        // Near the end, copy hands out fewer bytes than asked for, so callers also meet short
        // reads.
        const size_t got = data.copy(out, n, static_cast<size_t>(off));
        if (read) *read += got;
        return got;
    };
    return src;
}

TEST(ChatAttachments, ContentTypeComesFromTheLowerCasedExtensionOfTheLastSegment) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.png", "image/png"},
        {"A.JPG", "image/jpeg"},
        {"x.jpeg", "image/jpeg"},
        {"g.gif", "image/gif"},
        {"w.WebP", "image/webp"},
        {"d.pdf", "application/pdf"},
        {"n.txt", "text/plain"},
        {"n.md", "text/plain"},
        {"t.csv", "text/plain"},
        {"j.json", "application/json"},
        {"z.zip", "application/zip"},
        {"drawing.svg", "text/plain"},
        {"report.docx", "application/octet-stream"},
        {"pasted-file", "application/octet-stream"},
        {"dir.png/file", "application/octet-stream"},
        {"archive.tar.gz", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
    };
    // Only the text after the last dot of the last path segment counts: "archive.tar.gz" is judged
    // as gz, and "dir.png/file" has no extension at all.
    for (const auto& [name, want] : cases) EXPECT_EQ(chatAttachmentContentType(name), want) << name;
    EXPECT_TRUE(isChatImageType("image/webp"));
    EXPECT_FALSE(isChatImageType("image/svg+xml"));
    // An SVG can carry script, so it matters that its extension maps to plain text and never
    // counts as an image.
    EXPECT_FALSE(isChatImageType(chatAttachmentContentType("drawing.svg")));
}

TEST(ChatAttachments, ImageSizesComeFromEachFormatsHeader) {
    struct Case {
        const char* what;
        const char* type;
        std::string data;
        int64_t w, h;
    } cases[] = {
        {"png", "image/png", kPNG, 640, 480},
        {"gif", "image/gif", kGIF, 320, 200},
        {"jpeg past APP0 and DHT", "image/jpeg", kJPEG, 800, 600},
        {"lossy webp", "image/webp", kLossy, 1024, 768},
        {"extended webp", "image/webp", kExtended, 1024, 768},
        {"lossless webp", "image/webp", kLossless, 0, 0},
        {"png named jpg", "image/jpeg", kPNG, 0, 0},
        {"short png", "image/png", kPNG.substr(0, 23), 0, 0},
        {"short webp", "image/webp", kLossy.substr(0, 29), 0, 0},
        {"jpeg segment of length 0", "image/jpeg", std::string("\xFF\xD8\xFF\xE1\0\0", 6) + std::string(20, '\0'), 0,
         0},
        {"jpeg cut before its frame", "image/jpeg", kJPEG.substr(0, 30), 0, 0},
        {"not an image type", "application/pdf", kPNG, 0, 0},
        {"empty", "image/png", "", 0, 0},
    };
    // Damaged or mismatched data is not an error: the result is 0 by 0 and the streamed call still
    // succeeds. A JPEG segment length counts its own two bytes, so a length of 0 is invalid and
    // must end the walk. The cut JPEG stops at byte 30, right after the frame's length and before
    // its dimensions.
    for (const auto& c : cases) {
        const ImageDims d = imageDims(c.type, c.data);
        EXPECT_EQ(d.width, c.w) << c.what;
        EXPECT_EQ(d.height, c.h) << c.what;
        auto streamed = imageDims(c.type, sourceOf(c.data));
        ASSERT_TRUE(streamed.ok()) << c.what;
        EXPECT_EQ(streamed->width, c.w) << c.what << " (read in pieces)";
        EXPECT_EQ(streamed->height, c.h) << c.what << " (read in pieces)";
    }
}

TEST(ChatAttachments, ImageSizesOfALargeFileReadOnlyTheBytesTheRulesLookAt) {
    const std::string pixels(8 << 20, '\x55');
    // Two 60 KB application segments put the JPEG frame well past the first read.
    const std::string app = std::string("\xFF\xE1", 2) + be16(60000) + std::string(59998, 'e');
    // Each segment takes 60,002 bytes with its marker, so the frame starts at byte 120,006. Its
    // marker is C2, where kJPEG uses C0, so both frame kinds are covered.
    const std::string farJPEG = std::string("\xFF\xD8", 2) + app + app + "\xFF\xC2" + be16(17) + "\x08" + be16(768) +
                                be16(1024) + std::string(12, '\0') + pixels;
    const struct {
        const char* what;
        const char* type;
        std::string data;
        int64_t w, h;
        // Upper limit on the bytes handed out by the source. Each file here holds 8 MiB of filler,
        // so reading it whole would break the limit, and 0 means the source must not be read at
        // all.
        uint64_t mostRead;
    } cases[] = {
        {"png", "image/png", kPNG + pixels, 640, 480, 64 * 1024},
        {"webp", "image/webp", kLossy + pixels, 1024, 768, 64 * 1024},
        {"jpeg frame past two segments", "image/jpeg", farJPEG, 1024, 768, 256 * 1024},
        {"not an image", "application/pdf", pixels, 0, 0, 0},
    };
    for (const auto& c : cases) {
        uint64_t read = 0;
        auto d = imageDims(c.type, sourceOf(c.data, &read));
        ASSERT_TRUE(d.ok()) << c.what;
        EXPECT_EQ(d->width, c.w) << c.what;
        EXPECT_EQ(d->height, c.h) << c.what;
        EXPECT_LE(read, c.mostRead) << c.what;
        EXPECT_EQ(imageDims(c.type, c.data).width, c.w) << c.what;  // the same as from memory
    }
    // A failed read is reported as an error with its own message, unlike a bad header, which gives
    // 0 by 0.
    ContentSource broken;
    broken.size = 1000;
    broken.readAt = [](uint64_t, char*, size_t) -> Result<size_t> { return Error("spool gone"); };
    auto failed = imageDims("image/png", broken);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "spool gone");
}

TEST(ChatAttachments, RefusalQuotesTheExtensionWithItsDot) {
    EXPECT_EQ(notAllowedTypeText("report.exe"), "\".exe\" is not an allowed file type for chat attachments");
    EXPECT_EQ(notAllowedTypeText("pasted-file"), "\"\" is not an allowed file type for chat attachments");
    // The extension runs from the last dot to the end of the name. The quote, backslash and
    // newline in it are escaped, so the message stays on one line and its quoting stays clear.
    EXPECT_EQ(notAllowedTypeText("a.b\"c\\d\n"),
              "\".b\\\"c\\\\d\\n\" is not an allowed file type for chat attachments");
}

// Gives each test an empty folder of its own. The process id keeps test processes running side by
// side apart, and SetUp clears what an aborted run with the same id may have left.
class ChatFileStore : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("qv-chat-files-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    static unsigned modeOf(const std::string& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // The mask drops the file type bits and keeps the permissions with the set-id and sticky
        // bits, so a stray special bit would fail the comparison too.
        return st.st_mode & 07777;
    }
    std::filesystem::path dir_;
};

TEST_F(ChatFileStore, EqualContentSharesOneOwnerOnlyFile) {
    // With this mask, files and folders made with the usual modes would be readable by others, so
    // 0600 and 0700 below must come from the store itself. The mask belongs to the whole process
    // and is put back before the first ASSERT, which could leave the test early.
    const mode_t old = ::umask(022);
    const std::string pdf = "%PDF-1.4 tiny";
    const std::string hash = crypto::sha256Hex(pdf);
    auto first = storeChatFile(dir_.string(), hash, pdf);
    auto second = storeChatFile(dir_.string(), hash, pdf);
    ::umask(old);
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*first, *second);
    // The folder is named by the first two hex digits of the hash, the file by the full hash.
    EXPECT_EQ(*first, (dir_ / "chat" / hash.substr(0, 2) / hash).string());
    std::ifstream in(*first);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), pdf);
    EXPECT_EQ(modeOf(*first), 0600u);
    EXPECT_EQ(modeOf((dir_ / "chat").string()), 0700u);
    EXPECT_EQ(modeOf((dir_ / "chat" / hash.substr(0, 2)).string()), 0700u);
    size_t files = 0;
    // Counting every regular file also catches a temporary file left behind by either call.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST_F(ChatFileStore, FoldersAnOlderVersionLeftOpenAreNarrowed) {
    std::filesystem::create_directories(dir_ / "chat");
    ::chmod(dir_.c_str(), 0755);
    ::chmod((dir_ / "chat").c_str(), 0755);
    // Both the base folder and the chat folder existed with 0755, so creating folders with the
    // right mode is not enough: existing ones must be changed.
    ASSERT_TRUE(storeChatFile(dir_.string(), crypto::sha256Hex("y"), "y").ok());
    EXPECT_EQ(modeOf(dir_.string()), 0700u);
    EXPECT_EQ(modeOf((dir_ / "chat").string()), 0700u);
}

TEST_F(ChatFileStore, AnExistingFileIsNeverRewritten) {
    const std::string hash = crypto::sha256Hex("x");
    ASSERT_TRUE(storeChatFile(dir_.string(), hash, "x").ok());
    // Whatever lies at the path stays: the name is the content's hash.
    std::ofstream(chatFilePath(dir_.string(), hash)) << "kept";
    // The content at the path no longer matches its hash, yet storing succeeds: an existing name
    // is enough, and the bytes are not compared or replaced.
    ASSERT_TRUE(storeChatFile(dir_.string(), hash, "x").ok());
    std::ifstream in(chatFilePath(dir_.string(), hash));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
}

TEST_F(ChatFileStore, ASpooledUploadsOwnFileBecomesTheStoredFile) {
    const std::string content(2 << 20, 's');
    const std::string hash = crypto::sha256Hex(content);
    // The folder must exist before the unnamed file is opened in it. Opening it there also puts it
    // on the same filesystem as its final path, which a hard link requires.
    std::filesystem::create_directories(dir_ / "chat");
    const int fd = ::open((dir_ / "chat").c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Not every filesystem supports unnamed files, so the test is skipped there rather than
    // failed.
    if (fd < 0) GTEST_SKIP() << "no O_TMPFILE here";
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ContentSource src = sourceOf(content);
    // The source can still be read through readAt, so a copy would store the right bytes too. Only
    // the inode comparison below shows that the descriptor was used.
    src.unnamedFd = fd;
    auto path = storeChatFile(dir_.string(), hash, src);
    ASSERT_TRUE(path.ok()) << path.error().message;
    EXPECT_EQ(*path, chatFilePath(dir_.string(), hash));
    struct stat stored {
    }, spooled{};
    ASSERT_EQ(::stat(path->c_str(), &stored), 0);
    ASSERT_EQ(::fstat(fd, &spooled), 0);
    EXPECT_EQ(stored.st_ino, spooled.st_ino);  // linked, not copied
    EXPECT_EQ(modeOf(*path), 0600u);
    ::close(fd);

    // The same content again: the stored file stays, the new spool is left to vanish.
    const int again = ::open((dir_ / "chat").c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(again, 0);
    ASSERT_EQ(::write(again, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // The earlier descriptor is closed by now, so the source must be given the new one before it
    // is used again.
    src.unnamedFd = again;
    ASSERT_TRUE(storeChatFile(dir_.string(), hash, src).ok());
    // The variable now holds the state of the stored path, not of the second spool. An unchanged
    // inode shows that the first file was not replaced.
    ASSERT_EQ(::stat(path->c_str(), &spooled), 0);
    EXPECT_EQ(spooled.st_ino, stored.st_ino);
    ::close(again);
    size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST_F(ChatFileStore, AFolderThatCannotBeMadeIsAnError) {
    // A file where the chat folder belongs: no folder can be made there, whoever runs this.
    std::ofstream(dir_ / "chat") << "in the way";
    auto r = storeChatFile(dir_.string(), crypto::sha256Hex("y"), "y");
    EXPECT_FALSE(r.ok());
}

TEST(ChatAttachmentAccess, OnlyTheUploaderClaimsAndOnlyTheConversationSees) {
    struct Case {
        const char* what;
        AttachmentAccess a;
        const char* sender;
        int64_t conv;
        bool claim, render;
    } cases[] = {
        {"own free upload", {0, "ann@x", 0}, "ann@x", 5, true, true},
        {"someone else's free upload", {0, "ann@x", 0}, "bob@x", 5, false, false},
        {"bound here", {9, "ann@x", 5}, "bob@x", 5, false, true},
        {"bound in another conversation", {9, "ann@x", 6}, "ann@x", 5, false, false},
        {"legacy free row", {0, "", 0}, "bob@x", 5, true, true},
        {"legacy bound row", {9, "", 6}, "bob@x", 5, false, true},
    };
    // A zero first field marks a free upload. Only its uploader may claim or see it, and once
    // bound it can't be claimed again, even by the uploader. A bound upload shows only in its own
    // conversation. Rows with an empty uploader are looser: anyone may claim a free one, and a
    // bound one shows even from conversation 5 when it belongs to 6.
    for (const auto& c : cases) {
        EXPECT_EQ(claimableBy(c.a, c.sender), c.claim) << c.what;
        EXPECT_EQ(renderableFor(c.a, c.sender, c.conv), c.render) << c.what;
    }
}

TEST(ChatAttachments, DispositionKeepsAQuotedNameAndAnEncodedOne) {
    EXPECT_EQ(text::contentDisposition("inline", "cat.png"), "inline; filename=\"cat.png\"");
    // The line break is dropped, because inside a header it would end the line. Quotes and
    // backslashes stay, escaped.
    EXPECT_EQ(text::contentDisposition("attachment", "a \"b\"\\c\r\nd.pdf"),
              "attachment; filename=\"a \\\"b\\\"\\\\cd.pdf\"");
    // Each accented letter becomes one underscore in the plain name, though it takes two bytes in
    // UTF-8. The encoded form keeps both, as %C3%A9.
    EXPECT_EQ(text::contentDisposition("attachment", "Résumé.pdf"),
              "attachment; filename=\"R_sum_.pdf\"; filename*=UTF-8''R%C3%A9sum%C3%A9.pdf");
}

}  // namespace
}  // namespace qv::chat::attachments_test
