// The three slug rule sets on the same names, one row per name: where they agree and where
// they differ on purpose (folder, labels-page and filter-rule slugs are stored and looked up
// by their own rule, so none of these results may change).
#include <gtest/gtest.h>

#include "util/slug.hpp"

namespace qv::text::util_slug_test {
namespace {

TEST(Slugs, TheThreeRuleSetsSideBySide) {
    struct Case {
        const char* why;
        std::string name;
        const char* folder;
        const char* label;
        const char* filterLabel;
    };
    const Case cases[] = {
        {"plain", "INBOX", "inbox", "inbox", "inbox"},
        {"case folds", "MiXeD Case", "mixed-case", "mixed-case", "mixed-case"},
        {"digits", "2024", "2024", "2024", "2024"},
        {"two words", "Sent Items", "sent-items", "sent-items", "sent-items"},
        {"empty", "", "folder", "label", ""},
        {"punctuation only", "!!!", "folder", "label", ""},
        {"spaces only", "   ", "folder", "label", ""},
        {"ampersand", "a & b", "a--b", "a--b", "a-b"},
        {"three dashes", "a---b", "a--b", "ab", "a-b"},
        {"four dashes", "a----b", "a--b", "ab", "a-b"},
        {"hyphenated", "Q3-Report", "q3-report", "q3report", "q3-report"},
        {"double space", "a  b", "a-b", "a--b", "a-b"},
        {"underscores and ends", "--a__b--", "a-b", "a--b", "a-b"},
        {"underscore at the ends", "_a_", "a", "-a-", "a"},
        {"tab", "a\tb", "a-b", "ab", "a-b"},
        {"outer spaces", "  Work_Items 2 ", "work-items-2", "work-items-2", "work-items-2"},
        {"outer spaces only", "  Work  ", "work", "work", "work"},
        {"commas and stops", "Clients / ACME, Inc.", "clients--acme-inc", "clients--acme-inc", "clients-acme-inc"},
        // Hierarchy delimiters are characters like any other; parents are mail/imap's concern.
        {"slash delimiter", "Work/Projects/2024", "work-projects-2024", "workprojects2024", "work-projects-2024"},
        {"dot delimiter", "INBOX.Receipts", "inbox-receipts", "inboxreceipts", "inbox-receipts"},
        {"leading delimiter", "/Trash", "trash", "trash", "trash"},
        // Unicode: lower-cased first, then every letter outside a-z is a dash or gone.
        {"accents", "\xC3\x89t\xC3\xA9 2024", "t-2024", "t-2024", "t-2024"},  // Été 2024
        {"accent inside", "Caf\xC3\xA9 Plans", "caf-plans", "caf-plans", "caf-plans"},
        {"capital accent",
         "\xC3\x89"
         "COLE",
         "cole", "cole", "cole"},
        {"umlaut and hyphen",
         "\xC3\x9C"
         "ber-Projekt",
         "ber-projekt", "berprojekt", "ber-projekt"},
        {"Cyrillic only", "\xD0\x9F\xD0\xB8\xD1\x81\xD1\x8C\xD0\xBC\xD0\xB0", "folder", "label", ""},
        {"emoji word", "\xF0\x9F\x93\x81 Projects", "projects", "-projects", "projects"},
        {"Kelvin sign lower-cases to k",
         "\xE2\x84\xAA"
         "ey",
         "key", "key", "key"},
        {"no-break space inside",
         "a\xC2\xA0"
         "b",
         "a-b", "ab", "a-b"},
        // Invalid UTF-8: ASCII lower-casing, each bad byte one character.
        {"invalid bytes", "x\xff\xfey", "x-y", "xy", "x-y"},
        {"invalid bytes upper", "AB\xff", "ab", "ab", "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(folderSlug(c.name), c.folder);
        EXPECT_EQ(labelSlug(c.name), c.label);
        EXPECT_EQ(filterLabelSlug(c.name), c.filterLabel);
    }
}

}  // namespace
}  // namespace qv::text::util_slug_test
