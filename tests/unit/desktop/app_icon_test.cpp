// The embedded application icons read back as PNG readers see them: signature, chunk CRCs,
// IHDR 1024×1024 8-bit RGBA, and image data that inflates to exactly one filtered scanline
// per row. Each application has its own picture; an unknown slug gets mail's.
#include "desktop/icons/app_icon.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <set>
#include <string>

namespace qv::desktop::icon_test::app_icon_test {
namespace {

uint32_t be32(std::string_view s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

struct Png {
    uint32_t width = 0, height = 0;
    int depth = 0, colourType = 0, interlace = -1;
    std::string idat;
    bool ended = false;
};

// Walks the chunks; fails the test on a bad signature, length or CRC.
Png readPng(std::string_view png) {
    Png out;
    const std::string_view sig("\x89PNG\r\n\x1a\n", 8);
    EXPECT_EQ(png.substr(0, 8), sig);
    size_t at = 8;
    while (at + 12 <= png.size()) {
        const uint32_t len = be32(png, at);
        if (at + 12 + len > png.size()) {
            ADD_FAILURE() << "chunk runs past the end";
            break;
        }
        const std::string_view type = png.substr(at + 4, 4), data = png.substr(at + 8, len);
        const uint32_t crc = be32(png, at + 8 + len);
        uLong want = crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), 4 + len);
        EXPECT_EQ(crc, uint32_t(want)) << type;
        if (type == "IHDR") {
            out.width = be32(data, 0);
            out.height = be32(data, 4);
            out.depth = uint8_t(data[8]);
            out.colourType = uint8_t(data[9]);
            out.interlace = uint8_t(data[12]);
        } else if (type == "IDAT") {
            out.idat.append(data);
        } else if (type == "IEND") {
            out.ended = true;
            break;
        }
        at += 12 + len;
    }
    return out;
}

size_t inflatedSize(const std::string& z) {
    z_stream zs{};
    inflateInit(&zs);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
    zs.avail_in = static_cast<uInt>(z.size());
    std::string buf(1 << 16, '\0');
    size_t total = 0;
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf.data());
        zs.avail_out = static_cast<uInt>(buf.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        total += buf.size() - zs.avail_out;
    }
    inflateEnd(&zs);
    EXPECT_EQ(rc, Z_STREAM_END);
    return total;
}

TEST(AppIcons, EachIsA1024SquareRgbaPng) {
    std::set<std::string_view> seen;
    for (const char* slug : {"mail", "calendar", "notes", "contacts", "chat"}) {
        SCOPED_TRACE(slug);
        const std::string_view png = AppIconPNG(slug);
        ASSERT_GT(png.size(), 1000u);
        const Png p = readPng(png);
        EXPECT_EQ(p.width, 1024u);
        EXPECT_EQ(p.height, 1024u);
        EXPECT_EQ(p.depth, 8);
        EXPECT_EQ(p.colourType, 6);  // truecolour with alpha
        EXPECT_EQ(p.interlace, 0);
        EXPECT_TRUE(p.ended);
        EXPECT_EQ(inflatedSize(p.idat), size_t(1024) * (1 + 4 * 1024));
        EXPECT_TRUE(seen.insert(png).second) << "the same picture as another application";
    }
}

TEST(AppIcons, AnUnknownSlugGetsMails) {
    for (const char* slug : {"files", "", "MAIL", "mail.png", "../mail"})
        EXPECT_EQ(AppIconPNG(slug).data(), AppIconPNG("mail").data()) << slug;
}

}  // namespace
}  // namespace qv::desktop::icon_test::app_icon_test
