// Channel slugs, the managers rule and message previews.
#include <gtest/gtest.h>

#include "chat/rules.hpp"

namespace qv::chat::rules_test {
namespace {

// Lower-casing comes before the filter, or the Kelvin sign would be dropped instead of becoming k.
// Each space or underscore becomes its own dash and runs are not merged, so "a - b" yields three
// dashes. Dashes at both ends are trimmed, which leaves "---" empty.
TEST(ChatRules, Slugs) {
    const std::pair<const char*, const char*> cases[] = {
        {"General", "general"},
        {"Q3 Planning!", "q3-planning"},
        {"a - b", "a---b"},
        {"  two  blanks ", "two--blanks"},
        {"snake_case", "snake-case"},
        {"tab\there", "tabhere"},
        {"---", ""},
        {"Привет", ""},
        {"Café Ünïcode", "caf-ncode"},
        {"\xE2\x84\xAA"
         "elvin",
         "kelvin"},  // KELVIN SIGN lower-cases to k
    };
    for (const auto& [name, slug] : cases) EXPECT_EQ(chatSlug(name), slug) << name;
}

// Addresses are compared byte for byte, so "A@x" is not the creator "a@x". An empty caller must
// not match an empty creator.
TEST(ChatRules, Managers) {
    struct Case {
        bool admin;
        const char* createdBy;
        const char* caller;
        const char* role;
        bool want;
    } cases[] = {
        {true, "a@x", "b@x", "", true},
        {false, "a@x", "a@x", "member", true},
        {false, "a@x", "b@x", "owner", true},
        {false, "a@x", "b@x", "admin", true},
        {false, "a@x", "b@x", "member", false},
        {false, "a@x", "A@x", "", false},
        {false, "", "", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CanManageMembers(c.admin, c.createdBy, c.caller, c.role), c.want) << c.caller << " " << c.role;
}

TEST(ChatRules, PreviewsCutOnCharacterBoundaries) {
    std::string cyrillic, three;
    for (int i = 0; i < 100; ++i) cyrillic += "\xD0\x96";  // two bytes each
    for (int i = 0; i < 50; ++i) three += "\xE2\x82\xAC";  // three bytes each
    // The limit is 140 bytes, not characters: 70 whole two-byte letters fill it exactly.
    EXPECT_EQ(chatPreview(cyrillic), cyrillic.substr(0, 140) + "\u2026");
    // 140 / 3 leaves a remainder, so the cut steps back to 46 whole characters, 138 bytes.
    EXPECT_EQ(chatPreview(three), three.substr(0, 138) + "\u2026");
    EXPECT_EQ(chatPreview("  short \n"), "short");
    // Text of exactly 140 bytes is not cut and gets no ellipsis.
    EXPECT_EQ(chatPreview(std::string(140, 'a')), std::string(140, 'a'));
}

}  // namespace
}  // namespace qv::chat::rules_test
