// The style sheet that names the desktop's interface font to the pages.
#include "desktop/shell/ui_font.hpp"

#include <gtest/gtest.h>

namespace qv::desktop::shell::ui_font_test {
namespace {

TEST(UiFontStyleSheet, Table) {
    struct Case {
        std::string family;
        std::string sheet;  // empty: the pages stay on system-ui
    } cases[] = {
        {"Cantarell", R"(:root{--qv-ui-font:"Cantarell"})"},
        {"DejaVu Sans", R"(:root{--qv-ui-font:"DejaVu Sans"})"},
        {"Noto Sans CJK JP", R"(:root{--qv-ui-font:"Noto Sans CJK JP"})"},
        // Quotes and backslashes cannot end the string or the rule.
        {R"(Evil"}html{display:none)", R"(:root{--qv-ui-font:"Evil\"}html{display:none"})"},
        {R"(Back\slash)", R"(:root{--qv-ui-font:"Back\\slash"})"},
        {"", ""},
        {"Cantarell,Sans", ""},
        {"Line\nbreak", ""},
        {std::string("Nul\0x", 5), ""},
        {std::string(201, 'a'), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(uiFontStyleSheet(c.family), c.sheet) << c.family;
}

}  // namespace
}  // namespace qv::desktop::shell::ui_font_test
