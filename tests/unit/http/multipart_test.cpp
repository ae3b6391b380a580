/*
 * Feeds multipart bodies to the parser in pieces of many sizes and checks that the outcome does
 * not depend on where the cuts fall. The first tests drive the parser alone, with a recorder that
 * collects its events. The next ones parse a request's kept body into a form whose files are
 * ranges of that body. The FormSpool tests go the other way: the body is parsed while it arrives,
 * file parts are stored and digested on their own, and parseMultipartForm then hands over the
 * finished form or its error.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "http/multipart.hpp"
#include "http/request.hpp"
#include "util/crypto.hpp"

namespace qv::http::multipart_test {
namespace {

// Records what the parser reports, data of all parts concatenated per part.
struct Recorder : MultipartParser::Events {
    struct Part {
        Headers headers;
        // Offsets of the part's data within the whole body, with end one past the last byte. The
        // end stays 0 until partEnd reports it.
        uint64_t begin = 0, end = 0;
        std::string data;
    };
    std::vector<Part> parts;
    Status partBegin(const Headers& h, uint64_t off) override {
        parts.push_back({h, off, 0, {}});
        return Status::Ok();
    }
    // One part's data may come in several calls, so it is appended to the newest part. This relies
    // on partBegin having come first: back() on an empty vector is undefined.
    Status partData(std::string_view d) override {
        parts.back().data.append(d);
        return Status::Ok();
    }
    Status partEnd(uint64_t end) override {
        parts.back().end = end;
        return Status::Ok();
    }
};

// The second part holds two lines that nearly are delimiters: "--XyZnot-a-boundary" goes on after
// the boundary, and "--Xy" stops short of it. Both must come out as data. The line break before a
// real delimiter belongs to the delimiter, so the first part ends at "world" and the third is
// empty.
const std::string kBody =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "Hello\r\nworld\r\n"
    "--XyZ  \r\n"  // transport padding after the boundary
    "Content-Disposition: form-data; name=\"file\"; filename=\"dir/report.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "line one\r\n--XyZnot-a-boundary\r\n--Xy\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"empty\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue";

// The piece size must be above zero, or the loop does not advance. The first error ends the
// feeding, and finish is then not called; otherwise finish reports what can be known just at the
// end, such as a missing closing delimiter.
Status feedInPieces(MultipartParser& p, std::string_view body, size_t piece) {
    for (size_t i = 0; i < body.size(); i += piece)
        if (auto st = p.feed(body.substr(i, piece)); !st) return st;
    return p.finish();
}

TEST(MultipartParser, SameResultWhateverThePieceSize) {
    // With pieces of 1 byte, every line break and every boundary is split between calls; with the
    // last size the parser sees the body in a single call.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, kBody.size()}) {
        Recorder rec;
        MultipartParser p("XyZ", rec);
        ASSERT_TRUE(feedInPieces(p, kBody, piece).ok()) << "piece " << piece;
        ASSERT_EQ(rec.parts.size(), 3u) << "piece " << piece;
        EXPECT_EQ(rec.parts[0].data, "Hello\r\nworld");
        EXPECT_EQ(rec.parts[1].data, "line one\r\n--XyZnot-a-boundary\r\n--Xy");
        EXPECT_EQ(rec.parts[1].headers.get("content-type"), "text/plain");
        EXPECT_EQ(rec.parts[2].data, "");
        // Cutting the body at the reported offsets must give the same bytes as the events did. The
        // offsets therefore count from the body's first byte, preamble included, across calls.
        for (const auto& part : rec.parts) EXPECT_EQ(kBody.substr(part.begin, part.end - part.begin), part.data);
    }
}

TEST(MultipartParser, RejectsBrokenBodies) {
    // A folded line continues the header before it, so as the first line it has nothing to join.
    // In "x--b" the boundary does not start its line, so no part is ever opened.
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"no boundary at all", "just some bytes\r\n"},
        {"empty body", ""},
        {"no closing delimiter", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue"},
        {"ends inside headers", "--b\r\nContent-Disposition: form-data"},
        {"header line without colon", "--b\r\nnot a header\r\n\r\nx\r\n--b--\r\n"},
        {"folded line first", "--b\r\n continued\r\n\r\nx\r\n--b--\r\n"},
        {"boundary only inside a line", "x--b\r\nv\r\n"},
    };
    for (const auto& c : cases) {
        Recorder rec;
        MultipartParser p("b", rec);
        EXPECT_FALSE(feedInPieces(p, c.body, 5).ok()) << c.name;
    }
}

TEST(MultipartParser, EnforcesPartAndHeaderLimits) {
    std::string many;
    // Five parts against a limit of 4.
    for (int i = 0; i < 5; ++i) many += "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n";
    many += "--b--\r\n";
    Recorder rec;
    MultipartParser p("b", rec, {.maxParts = 4});
    auto st = feedInPieces(p, many, 100);
    ASSERT_FALSE(st.ok());
    // Too many parts is a special case of "too large": the error answers to both checks, so a
    // caller can treat it apart or together with the other limits.
    EXPECT_TRUE(st.error().is(kMessageTooLargeKind));
    EXPECT_TRUE(isTooManyParts(st.error()));

    // This parser has the default limits, and a 20000-byte header line exceeds them. The error
    // must not pass for one about the number of parts.
    std::string bigHeader = "--b\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\nv\r\n--b--\r\n";
    Recorder rec2;
    MultipartParser p2("b", rec2);
    auto big = feedInPieces(p2, bigHeader, 1000);
    ASSERT_FALSE(big.ok());
    EXPECT_FALSE(isTooManyParts(big.error()));
}

TEST(MultipartParser, AcceptsBareLineFeeds) {
    Recorder rec;
    MultipartParser p("b", rec);
    // The bare line feed before "--b--" is taken off like a CRLF, so the data is "v1" and not
    // "v1\n".
    ASSERT_TRUE(feedInPieces(p, "--b\nContent-Disposition: form-data; name=\"a\"\n\nv1\n--b--\n", 4).ok());
    ASSERT_EQ(rec.parts.size(), 1u);
    EXPECT_EQ(rec.parts[0].data, "v1");
}

// The default boundary is the one kBody uses. It is put in the header without quotes, so it must
// not hold spaces or separators.
Request multipartRequest(std::string body, std::string boundary = "XyZ") {
    Request r = Request::make("POST", "/upload");
    r.headers.set("Content-Type", "multipart/form-data; boundary=" + boundary);
    r.body = Body::fromString(std::move(body));
    return r;
}

TEST(MultipartForm, KeepsFieldsAndFileRanges) {
    auto form = parseMultipartForm(multipartRequest(kBody));
    ASSERT_TRUE(form.ok()) << form.error().message;
    // A part without a filename becomes a value; one with a filename is found through file().
    EXPECT_EQ(form->values.get("title"), "Hello\r\nworld");
    EXPECT_TRUE(form->values.has("empty"));
    const FilePart* f = form->file("file");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->filename, "report.txt");  // directories of the client's name are dropped
    EXPECT_EQ(f->contentType(), "text/plain");
    EXPECT_EQ(*f->read(), "line one\r\n--XyZnot-a-boundary\r\n--Xy");
}

TEST(MultipartForm, LargeBodyLivesInATempFileAndPartsAreRangesOfIt) {
    const std::string payload(3 << 20, 'p');
    // 3 MiB against the 64 KiB given to the body below, so it cannot stay in memory.
    auto body = std::make_shared<Body>(64 * 1024);
    std::string head = "--b\r\nContent-Disposition: form-data; name=\"up\"; filename=\"big.bin\"\r\n\r\n";
    ASSERT_TRUE(body->append(head).ok());
    for (size_t i = 0; i < payload.size(); i += 100000) ASSERT_TRUE(body->append(payload.substr(i, 100000)).ok());
    ASSERT_TRUE(body->append("\r\n--b--\r\n").ok());
    EXPECT_FALSE(body->inMemory());

    Request r = multipartRequest("", "b");
    r.body = body;
    auto form = parseMultipartForm(r);
    ASSERT_TRUE(form.ok()) << form.error().message;
    const FilePart* f = form->file("up");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, payload.size());
    // The data starts right after the blank line that ends the part's headers, which is where head
    // stops.
    EXPECT_EQ(f->offset, head.size());
    char tail[4];
    // Four bytes are asked for 2 bytes before the end, and 2 come back. The read must stop at the
    // part's end, as the closing delimiter follows in the same file.
    ASSERT_EQ(*f->readAt(f->size - 2, tail, sizeof tail), 2u);
}

TEST(MultipartForm, RefusesOtherContentTypesAndTooMuchFieldText) {
    Request plain = Request::make("POST", "/x");
    plain.headers.set("Content-Type", "application/json");
    EXPECT_EQ(parseMultipartForm(plain).error().message, "request Content-Type isn't multipart/form-data");
    Request noBoundary = Request::make("POST", "/x");
    noBoundary.headers.set("Content-Type", "multipart/form-data");
    EXPECT_EQ(parseMultipartForm(noBoundary).error().message, "no multipart boundary param in Content-Type");

    std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n" + std::string(2000, 'x') + "\r\n--b--\r\n";
    // The field's 2000 bytes exceed the 1000 allowed for values.
    auto form = parseMultipartForm(multipartRequest(body, "b"), {.maxValueBytes = 1000});
    ASSERT_FALSE(form.ok());
    EXPECT_TRUE(form.error().is(kMessageTooLargeKind));
}

// A request whose body the server read as a form on arrival (the upload routes), fed in
// pieces of `piece` bytes.
Request spooledRequest(const std::string& body, size_t piece, const std::string& folder, size_t threshold,
                       std::string boundary = "XyZ", bool ended = true) {
    Request r = multipartRequest("", std::move(boundary));
    // The boundary is taken from the request's Content-Type, so the headers have to be set before
    // this call. The spool then replaces the empty body.
    auto spool = formSpoolBody(r, folder, threshold);
    EXPECT_NE(spool, nullptr);
    // Each append has to succeed even when the body is malformed: the error is kept for
    // parseMultipartForm.
    for (size_t i = 0; i < body.size(); i += piece)
        EXPECT_TRUE(spool->append(std::string_view(body).substr(i, piece)).ok());
    // Marks the body as complete. Without it the form counts as cut off, whatever bytes have
    // arrived.
    if (ended) spool->end();
    r.body = spool;
    return r;
}

std::string spoolFolder() { return std::filesystem::temp_directory_path().string(); }

TEST(FormSpool, GivesTheSameFormWhateverThePieceSizeWithEachFileDigested) {
    auto plain = parseMultipartForm(multipartRequest(kBody));
    ASSERT_TRUE(plain.ok());
    // The plain parser's result is the reference for each combination below.
    const std::string data = *plain->file("file")->read();
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, kBody.size()}) {
        for (size_t threshold : {size_t{0}, size_t{1 << 20}}) {  // every part in a file; every part in memory
            auto form = parseMultipartForm(spooledRequest(kBody, piece, spoolFolder(), threshold));
            ASSERT_TRUE(form.ok()) << piece << ": " << form.error().message;
            EXPECT_EQ(form->values.get("title"), "Hello\r\nworld") << piece;
            EXPECT_TRUE(form->values.has("empty"));
            const FilePart* f = form->file("file");
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->filename, "report.txt");
            EXPECT_EQ(f->contentType(), "text/plain");
            EXPECT_EQ(f->size, data.size());
            EXPECT_EQ(*f->read(), data) << piece;
            EXPECT_EQ(f->sha256, crypto::sha256Hex(data)) << piece;
            // A descriptor exists just when the part went to a file: with threshold 0 it does,
            // while with 1 MiB this short part stays in memory.
            EXPECT_EQ(f->contentSource().unnamedFd >= 0, threshold == 0) << piece;
        }
    }
    EXPECT_TRUE(plain->file("file")->sha256.empty());  // a range of a kept body is not digested
    EXPECT_EQ(plain->file("file")->contentSource().unnamedFd, -1);
}

TEST(FormSpool, ALargeFilePartLivesInAFileOfItsOwnInTheFolderAsked) {
    const std::string payload(3 << 20, 'p');
    // A text field follows the large file, to show that parsing goes on after a part that went to
    // disk.
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"up\"; filename=\"big.bin\"\r\n\r\n" + payload +
        "\r\n--b\r\nContent-Disposition: form-data; name=\"conversation_id\"\r\n\r\n7\r\n--b--\r\n";
    // The process id keeps test runs at the same time out of each other's folder.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("qv-form-spool-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    for (const std::string& asked : {folder.string(), (folder / "missing").string()}) {
        Request r = spooledRequest(body, 100000, asked, 64 * 1024, "b");
        // The size still counts every byte received, delimiters and headers included, although the
        // raw bytes are not kept.
        EXPECT_EQ(r.body->size(), body.size());
        auto form = parseMultipartForm(r);
        ASSERT_TRUE(form.ok()) << form.error().message;
        EXPECT_EQ(form->values.get("conversation_id"), "7");
        const FilePart* f = form->file("up");
        ASSERT_NE(f, nullptr);
        // The part has a file of its own, so its data starts at 0 and not behind the part headers
        // as in a kept body.
        EXPECT_EQ(f->offset, 0u);
        EXPECT_EQ(f->size, payload.size());
        EXPECT_EQ(f->sha256, crypto::sha256Hex(payload));
        const int fd = f->contentSource().unnamedFd;
        ASSERT_GE(fd, 0);
        char where[4096] = {};
        // readlink adds no terminating zero. The buffer is zeroed and one byte is held back, so
        // the path can be read as a C string.
        ASSERT_GT(::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), where, sizeof where - 1), 0);
        // Beside the stored files when the folder exists, else the temporary folder.
        EXPECT_EQ(std::string(where).rfind(asked == folder.string() ? asked + "/" : spoolFolder(), 0), 0u) << where;
        EXPECT_TRUE(std::filesystem::is_empty(folder));  // unnamed: nothing left to clean up
        char tail[4];
        ASSERT_EQ(*f->readAt(f->size - 2, tail, sizeof tail), 2u);
        // The raw body is not kept: only its form.
        EXPECT_FALSE(r.body->readRange(0, 10).ok());
    }
    std::filesystem::remove_all(folder);
}

TEST(FormSpool, ABrokenBodyIsTheFormsErrorAndTheRestIsSkipped) {
    const struct {
        const char* what;
        std::string body;
        bool ended;
    } cases[] = {
        {"no closing delimiter", "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nabc",
         true},
        {"malformed header", "--b\r\nno colon here\r\n\r\nabc\r\n--b--\r\n" + std::string(5000, 'x'), true},
        {"no delimiter at all", std::string(10000, 'z'), true},
        {"body never ended", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--b--\r\n", false},
    };
    for (const auto& c : cases) {
        auto form = parseMultipartForm(spooledRequest(c.body, 3, spoolFolder(), 0, "b", c.ended));
        ASSERT_FALSE(form.ok()) << c.what;
        if (c.ended) {
            // For a body that did end, both ways of parsing must give the same message, so a user
            // sees no difference between routes.
            auto plain = parseMultipartForm(multipartRequest(c.body, "b"));
            ASSERT_FALSE(plain.ok()) << c.what;
            EXPECT_EQ(form.error().message, plain.error().message) << c.what;
        } else {
            // This body has its closing delimiter and would parse, yet it is refused because end()
            // was not called.
            EXPECT_EQ(form.error().message, "multipart: unexpected end of body");
        }
    }
    // Only a multipart/form-data request with a boundary is read as a form on arrival.
    Request json = Request::make("POST", "/upload");
    json.headers.set("Content-Type", "application/json");
    EXPECT_EQ(formSpoolBody(json, spoolFolder(), 0), nullptr);
}

}  // namespace
}  // namespace qv::http::multipart_test
