// The window icon read with cairo alone, on any thread: every size window managers use, the
// pixels straight RGBA (a fully opaque pixel keeps its colour, a transparent corner stays
// transparent), and a clear error for bytes that are not a PNG.
#include "desktop/shell/icon_pixels.hpp"

#include <gtest/gtest.h>

#include <future>

#include "desktop/icons/app_icon.hpp"

namespace qv::desktop::shell::icon_pixels_test {
namespace {

TEST(IconPixels, EverySizeOfTheApplicationIcon) {
    // Off the main thread, as the shell reads it.
    const IconPixels px = std::async(std::launch::async, [] { return decodeIconPNG(AppIconPNG("calendar")); }).get();
    ASSERT_TRUE(px.error.empty()) << px.error;
    ASSERT_EQ(px.images.size(), std::size(kIconSizes));
    for (size_t i = 0; i < px.images.size(); ++i) {
        const IconImage& img = px.images[i];
        EXPECT_EQ(img.width, kIconSizes[i]);
        EXPECT_EQ(img.height, kIconSizes[i]);
        ASSERT_EQ(img.rgba.size(), static_cast<size_t>(img.width) * img.height * 4);
    }
    const IconImage& big = px.images[0];
    auto at = [&](int x, int y) { return &big.rgba[(static_cast<size_t>(y) * big.width + x) * 4]; };
    EXPECT_EQ(at(0, 0)[3], 0) << "the rounded corner is transparent";
    const uint8_t* centre = at(big.width / 2, big.height / 2);
    EXPECT_EQ(centre[3], 255) << "the middle is opaque";
}

TEST(IconPixels, BytesThatAreNotAPngAreRefused) {
    for (const char* bytes : {"", "GIF89a not a png", "\x89PNG\r\n\x1a\n truncated"}) {
        const IconPixels px = decodeIconPNG(bytes);
        EXPECT_TRUE(px.images.empty()) << bytes;
        EXPECT_FALSE(px.error.empty()) << bytes;
    }
}

}  // namespace
}  // namespace qv::desktop::shell::icon_pixels_test
