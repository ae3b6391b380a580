#include <gtest/gtest.h>

#include "http/multipart.hpp"
#include "http/request.hpp"

namespace qv::http {
namespace {

// Records what the parser reports, data of all parts concatenated per part.
struct Recorder : MultipartParser::Events {
    struct Part {
        Headers headers;
        uint64_t begin = 0, end = 0;
        std::string data;
    };
    std::vector<Part> parts;
    Status partBegin(const Headers& h, uint64_t off) override {
        parts.push_back({h, off, 0, {}});
        return Status::Ok();
    }
    Status partData(std::string_view d) override {
        parts.back().data.append(d);
        return Status::Ok();
    }
    Status partEnd(uint64_t end) override {
        parts.back().end = end;
        return Status::Ok();
    }
};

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

Status feedInPieces(MultipartParser& p, std::string_view body, size_t piece) {
    for (size_t i = 0; i < body.size(); i += piece)
        if (auto st = p.feed(body.substr(i, piece)); !st) return st;
    return p.finish();
}

TEST(MultipartParser, SameResultWhateverThePieceSize) {
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, kBody.size()}) {
        Recorder rec;
        MultipartParser p("XyZ", rec);
        ASSERT_TRUE(feedInPieces(p, kBody, piece).ok()) << "piece " << piece;
        ASSERT_EQ(rec.parts.size(), 3u) << "piece " << piece;
        EXPECT_EQ(rec.parts[0].data, "Hello\r\nworld");
        EXPECT_EQ(rec.parts[1].data, "line one\r\n--XyZnot-a-boundary\r\n--Xy");
        EXPECT_EQ(rec.parts[1].headers.get("content-type"), "text/plain");
        EXPECT_EQ(rec.parts[2].data, "");
        for (const auto& part : rec.parts) EXPECT_EQ(kBody.substr(part.begin, part.end - part.begin), part.data);
    }
}

TEST(MultipartParser, RejectsBrokenBodies) {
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
    for (int i = 0; i < 5; ++i) many += "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n";
    many += "--b--\r\n";
    Recorder rec;
    MultipartParser p("b", rec, {.maxParts = 4});
    auto st = feedInPieces(p, many, 100);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(kMessageTooLargeKind));
    EXPECT_TRUE(isTooManyParts(st.error()));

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
    ASSERT_TRUE(feedInPieces(p, "--b\nContent-Disposition: form-data; name=\"a\"\n\nv1\n--b--\n", 4).ok());
    ASSERT_EQ(rec.parts.size(), 1u);
    EXPECT_EQ(rec.parts[0].data, "v1");
}

Request multipartRequest(std::string body, std::string boundary = "XyZ") {
    Request r = Request::make("POST", "/upload");
    r.headers.set("Content-Type", "multipart/form-data; boundary=" + boundary);
    r.body = Body::fromString(std::move(body));
    return r;
}

TEST(MultipartForm, KeepsFieldsAndFileRanges) {
    auto form = parseMultipartForm(multipartRequest(kBody));
    ASSERT_TRUE(form.ok()) << form.error().message;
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
    EXPECT_EQ(f->offset, head.size());
    char tail[4];
    ASSERT_EQ(*f->readAt(f->size - 2, tail, sizeof tail), 2u);
}

TEST(MultipartForm, RefusesOtherContentTypesAndTooMuchFieldText) {
    Request plain = Request::make("POST", "/x");
    plain.headers.set("Content-Type", "application/json");
    EXPECT_EQ(parseMultipartForm(plain).error().message, "request Content-Type isn't multipart/form-data");
    Request noBoundary = Request::make("POST", "/x");
    noBoundary.headers.set("Content-Type", "multipart/form-data");
    EXPECT_EQ(parseMultipartForm(noBoundary).error().message, "no multipart boundary param in Content-Type");

    std::string body = "--b\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n" + std::string(2000, 'x') + "\r\n--b--\r\n";
    auto form = parseMultipartForm(multipartRequest(body, "b"), {.maxValueBytes = 1000});
    ASSERT_FALSE(form.ok());
    EXPECT_TRUE(form.error().is(kMessageTooLargeKind));
}

}  // namespace
}  // namespace qv::http
