#include <gtest/gtest.h>

#include <string>

#include "util/base64.hpp"

namespace b64 = qv::base64;

namespace util_base64_test {
namespace {

// Bytes 0..255 repeated, long enough for several MIME lines and partial groups.
std::string sampleBytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + (i >> 5)) & 0xFF);
    return s;
}

}  // namespace

// RFC 4648 §10 vectors in both alphabets, with and without padding.
TEST(Base64, EncodesTheStandardVectorsInEachForm) {
    struct Case {
        std::string bytes, standard, rawUrl;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff", "+/8=", "-_8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(b64::encode(c.bytes), c.standard) << c.standard;
        EXPECT_EQ(b64::encode(c.bytes, b64::kRawUrl), c.rawUrl) << c.rawUrl;
        EXPECT_EQ(b64::encodedLength(c.bytes.size()), c.standard.size());
        EXPECT_EQ(b64::encodedLength(c.bytes.size(), b64::kRawUrl), c.rawUrl.size());
        EXPECT_EQ(*b64::decode(c.standard), c.bytes);
        EXPECT_EQ(*b64::decode(c.rawUrl, {.form = b64::kRawUrl}), c.bytes);
    }
    const std::string all = sampleBytes(1000);
    EXPECT_EQ(*b64::decode(b64::encode(all)), all);
    EXPECT_EQ(*b64::decode(b64::encode(all, b64::kRawUrl), {.form = b64::kRawUrl}), all);
}

// What each form refuses, and where the error places the fault.
TEST(Base64, RefusesInvalidTextWithItsPosition) {
    const b64::Decode standard{};
    const b64::Decode rawUrl{.form = b64::kRawUrl};
    const b64::Decode lines{.skipLineBreaks = true};
    const b64::Decode lenient{.skipLineBreaks = true, .canonical = false};
    struct Case {
        const char* name;
        std::string text;
        b64::Decode how;
        std::string bytes;  // when it decodes
        long at;            // else the byte the error names
    };
    const Case cases[] = {
        {"length not whole groups", "YQ=", standard, "", 0},
        {"cut group, no padding", "YWJjZA", standard, "", 4},
        {"character outside", "YW*j", standard, "", 2},
        {"url character in standard", "Zm-v", standard, "", 2},
        {"standard character in url", "Zm+v", rawUrl, "", 2},
        {"padding in url", "Zg==", rawUrl, "", 2},
        {"url: one character left", "Zm9vY", rawUrl, "", 4},
        {"padding then data", "YWJjZA=*", standard, "", 6},
        {"padding in the middle", "Zg==Zg==", standard, "", 2},
        {"padding too early", "Z===", standard, "", 1},
        {"line break refused", "YWJj\nZA==", standard, "", 8},
        {"white space refused", "Zm 9v", lines, "", 2},
        {"stray bits", "YR==", standard, "", 1},
        {"stray bits, url", "YR", rawUrl, "", 1},
        {"stray bits let through", "YR==", lenient, "a", -1},
        {"line breaks skipped", "Zm9v\r\nYmFy", lines, "foobar", -1},
        {"line break inside padding", "Zg=\n=", lines, "f", -1},
        {"cut short, lines skipped", "Zm9", lines, "", 3},
        {"cut before padding, lines skipped", "YQ=\r\n", lines, "", 3},
        {"empty", "", standard, "", -1},
        {"only line breaks", "\r\n", lines, "", -1},
    };
    for (const auto& c : cases) {
        auto got = b64::decode(c.text, c.how);
        std::string out = "kept";
        qv::Status appended = b64::decodeAppend(c.text, out, c.how);
        if (c.at < 0) {
            ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
            EXPECT_EQ(*got, c.bytes) << c.name;
            EXPECT_TRUE(appended.ok()) << c.name;
            EXPECT_EQ(out, "kept" + c.bytes) << c.name;
        } else {
            ASSERT_FALSE(got.ok()) << c.name;
            EXPECT_EQ(got.error().message, "illegal base64 data at input byte " + std::to_string(c.at)) << c.name;
            EXPECT_FALSE(appended.ok()) << c.name;
            EXPECT_EQ(out, "kept") << c.name;
        }
    }
}

// A MIME body: 76 characters (57 bytes) a line, each with CRLF, whatever the pieces it came in.
TEST(Base64, MimeLinesWrapAt76WhateverThePieces) {
    const std::string bytes = sampleBytes(57 * 3 + 10);
    std::string want;
    for (size_t at = 0; at < bytes.size(); at += 57) want += b64::encode(bytes.substr(at, 57)) + "\r\n";
    for (size_t piece : {size_t{1}, size_t{5}, size_t{57}, size_t{100}, bytes.size()}) {
        std::string out = "head\r\n";
        b64::MimeLines lines(out);
        for (size_t at = 0; at < bytes.size(); at += piece) lines.feed(std::string_view(bytes).substr(at, piece));
        lines.finish();
        EXPECT_EQ(out, "head\r\n" + want) << piece;
    }
    std::string none;
    b64::MimeLines empty(none);
    empty.finish();
    EXPECT_EQ(none, "");
    EXPECT_EQ(*b64::decode(want, {.skipLineBreaks = true}), bytes);
}

// The piecewise decoder hands out what decode gives, whatever the room per read, and refuses
// what decode refuses with the same error.
TEST(Base64, SourceReadsWhatDecodeGives) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{1001}}) {
        const std::string text = b64::encode(sampleBytes(n));
        for (size_t room : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}}) {
            auto s = b64::Source::Open(text);
            ASSERT_TRUE(s.ok());
            EXPECT_EQ(s->size(), n);
            std::string got;
            char buf[4096];
            while (size_t k = s->read(buf, room)) got.append(buf, k);
            EXPECT_EQ(got, sampleBytes(n)) << n << " " << room;
        }
    }
    for (const char* bad : {"YQ=", "YR==", "YW*j", "YWJjZA=*"}) {
        auto s = b64::Source::Open(bad);
        ASSERT_FALSE(s.ok()) << bad;
        EXPECT_EQ(s.error().message, b64::decode(bad).error().message) << bad;
    }
}

}  // namespace util_base64_test
