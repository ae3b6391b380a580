// The suite applications' icons: 1024×1024 RGBA PNGs drawn at build time (icons/icongen.cpp)
// and carried in the executable. The bytes live for the life of the process; any thread.
#pragma once

#include <string_view>

namespace qv::desktop {

// The PNG of the application with that slug (mail, calendar, notes, contacts, chat); any other
// slug gets mail's.
std::string_view AppIconPNG(std::string_view slug);

}  // namespace qv::desktop
