// The multipart/form-data body the desktop's uploads send: its exact bytes (delimiters, part
// heads, quoting of names and file names), the same bytes whatever pieces it is read in, the
// refusal of a line break in a part head, and a file that ends before its size.
#include "net/form_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace qv::net::form_data_test {
namespace {

// A reader over `bytes` that hands out at most `piece` bytes a call.
FormData::Reader readerOf(std::string bytes, size_t piece = 1 << 20) {
    // The offset lives behind a shared_ptr because a lambda's captures are const when it is
    // called, and because copies of the reader must go on from one common position.
    auto at = std::make_shared<size_t>(0);
    return [bytes = std::move(bytes), piece, at](char* out, size_t room) -> Result<size_t> {
        // The smallest of the caller's room, the piece and what is left. "hello" with a piece of 2
        // comes as 2, 2 and 1 bytes, then 0, which marks the end.
        const size_t n = std::min({room, piece, bytes.size() - *at});
        std::memcpy(out, bytes.data() + *at, n);
        *at += n;
        return n;
    };
}

std::string readAll(FormData& form, size_t room) {
    std::string out, buf(room, '\0');
    for (;;) {
        auto n = form.read(buf.data(), room);
        // The message is built only when the check fails, so error() is not asked of a good
        // result. After a failure the loop stops and returns what came before it.
        EXPECT_TRUE(n.ok()) << n.error().message;
        if (!n || *n == 0) return out;
        out.append(buf.data(), *n);
    }
}

TEST(FormData, EscapeQuotesDoublesBackslashesFirst) {
    EXPECT_EQ(escapeQuotes(R"(a"b\c)"), R"(a\"b\\c)");
    // The input is a backslash and a quote and gives four characters: the backslash doubled, then
    // the quote with its own backslash. Escaping quotes first would double the added backslash too
    // and give five.
    EXPECT_EQ(escapeQuotes(R"(\")"), R"(\\\")");
    EXPECT_EQ(escapeQuotes(""), "");
}

TEST(FormData, TheBodyIsByteForByteTheSameInAnyPieces) {
    struct Case {
        const char* what;
        std::function<void(FormData&)> build;
        std::string want;
    };
    const Case cases[] = {
        {"no parts", [](FormData&) {}, "--B--\r\n"},
        {"fields then a file",
         [](FormData& f) {
             // A line break inside a value is content and passes unchanged; the refusal covers
             // part heads.
             ASSERT_TRUE(f.field("subject", "Hi\r\nthere").ok());
             ASSERT_TRUE(f.file("file", "a.txt", "text/plain", 5, readerOf("hello", 2)).ok());
         },
         "--B\r\nContent-Disposition: form-data; name=\"subject\"\r\n\r\nHi\r\nthere\r\n"
         "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\n"
         "hello\r\n--B--\r\n"},
        {"quotes and backslashes in names",
         [](FormData& f) {
             ASSERT_TRUE(f.field("a\"b", "").ok());
             ASSERT_TRUE(f.file("f\\", "q\"u\\ote.pdf", "application/pdf", 0, readerOf("")).ok());
         },
         "--B\r\nContent-Disposition: form-data; name=\"a\\\"b\"\r\n\r\n\r\n"
         "--B\r\nContent-Disposition: form-data; name=\"f\\\\\"; filename=\"q\\\"u\\\\ote.pdf\"\r\n"
         "Content-Type: application/pdf\r\n\r\n\r\n--B--\r\n"},
        {"two files",
         [](FormData& f) {
             ASSERT_TRUE(f.file("x", "1", "t/1", 3, readerOf("one")).ok());
             ASSERT_TRUE(f.file("y", "2", "t/2", 3, readerOf("two", 1)).ok());
         },
         "--B\r\nContent-Disposition: form-data; name=\"x\"; filename=\"1\"\r\nContent-Type: t/1\r\n\r\none\r\n"
         "--B\r\nContent-Disposition: form-data; name=\"y\"; filename=\"2\"\r\nContent-Type: t/2\r\n\r\ntwo\r\n"
         "--B--\r\n"},
    };
    for (const Case& c : cases) {
        // One byte at a time splits every delimiter and head, 7 cuts them at shifting places, and
        // 4096 is larger than any body in the table.
        for (size_t room : {size_t{1}, size_t{7}, size_t{4096}}) {
            // A new form for each size, because the readers inside keep their offset and cannot
            // start over.
            FormData form("B");
            c.build(form);
            EXPECT_EQ(form.contentType(), "multipart/form-data; boundary=B");
            EXPECT_EQ(form.size(), c.want.size()) << c.what;
            EXPECT_EQ(readAll(form, room), c.want) << c.what << ", read " << room << " at a time";
        }
    }
}

TEST(FormData, ALineBreakInAPartHeadIsRefusedAndAddsNothing) {
    struct Case {
        const char* what;
        std::function<Status(FormData&)> add;
        const char* error;
    };
    // For a bad file name or type the error names the field, "f", not the text that was refused.
    const Case cases[] = {
        {"field name", [](FormData& f) { return f.field("a\r\nX: y", "v"); }, "a\r\nX: y"},
        {"file field", [](FormData& f) { return f.file("f\n", "n", "t", 0, readerOf("")); }, "f\n"},
        {"file name", [](FormData& f) { return f.file("f", "n\r", "t", 0, readerOf("")); }, "f"},
        {"type", [](FormData& f) { return f.file("f", "n", "text/plain\r\nX: y", 0, readerOf("")); }, "f"},
    };
    for (const Case& c : cases) {
        FormData form("B");
        Status st = c.add(form);
        ASSERT_FALSE(st.ok()) << c.what;
        EXPECT_EQ(st.error().message, std::string("line break in a part header of field ") + c.error) << c.what;
        EXPECT_EQ(readAll(form, 64), "--B--\r\n") << c.what;
    }
}

TEST(FormData, EveryFormHasItsOwnBoundary) {
    FormData a, b;
    EXPECT_NE(a.contentType(), b.contentType());
    EXPECT_EQ(a.contentType().size(), std::string("multipart/form-data; boundary=").size() + 60);
}

TEST(FormData, AFileThatEndsEarlyOrFailsStopsTheBody) {
    FormData shortFile("B");
    // Ten bytes are declared and three delivered. The buffer below holds more than the whole body,
    // so a single read runs into the reader's end, and it must then fail instead of returning a
    // short count.
    ASSERT_TRUE(shortFile.file("f", "n", "t", 10, readerOf("abc")).ok());
    std::string buf(4096, '\0');
    auto got = shortFile.read(buf.data(), buf.size());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "f: the file ended early");

    FormData failing("B");
    ASSERT_TRUE(
        failing.file("f", "n", "t", 10, [](char*, size_t) -> Result<size_t> { return Error("disk gone"); }).ok());
    got = failing.read(buf.data(), buf.size());
    ASSERT_FALSE(got.ok());
    // The reader's own error comes through unchanged, without the field name that the early end
    // puts in front.
    EXPECT_EQ(got.error().message, "disk gone");
}

}  // namespace
}  // namespace qv::net::form_data_test
