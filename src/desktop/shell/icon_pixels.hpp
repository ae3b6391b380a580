// The window icon's pixels in the sizes window managers use, read from the application's PNG
// with cairo alone. No GObject type is touched on the way, so the reading may run on any thread
// while GTK starts: two threads registering GdkPixbuf's and GTK's types at once can each wait
// on the other's lock, and the window then never appears.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::desktop::shell {

// One size of the icon: width × height pixels of straight (not premultiplied) RGBA, rows packed.
struct IconImage {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

struct IconPixels {
    std::vector<IconImage> images;  // largest first; empty with an error
    std::string error;              // why nothing was read
};

// The sizes given to the window manager: the PNG is 1024 px square, and handing the X server a
// 4 MiB property would sit on the window's way to the screen.
inline constexpr int kIconSizes[] = {256, 128, 64, 48, 32, 16};

// Each size of kIconSizes (an image no larger than a size is kept as it is for that size).
// Any thread; needs the window toolkit's libraries (loaded on first use).
IconPixels decodeIconPNG(std::string_view png);

}  // namespace qv::desktop::shell
