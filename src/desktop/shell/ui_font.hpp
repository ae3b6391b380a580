// The desktop's interface font named to the pages: their sans-serif stack starts at
// var(--qv-ui-font, system-ui). WebKitGTK takes system-ui to be the family of GTK's font
// setting, but looks that up anew for every text style of a page (a third of the inbox's first
// layout); the same family given by name is the same face, looked up once.
#pragma once

#include <string>
#include <string_view>

namespace qv::desktop::shell {

// A user style sheet setting --qv-ui-font to `family` (a font setting's family, as Pango reads
// it), quoted for CSS; empty, leaving the pages on system-ui, when the family is empty, a list,
// or holds a character no family name has.
std::string uiFontStyleSheet(std::string_view family);

}  // namespace qv::desktop::shell
