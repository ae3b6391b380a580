/*
 * Pins down how mailbox names are turned into slugs, parent slugs, filter decisions and wire
 * names. The slug, parent and filter tests feed fixed names to pure functions and compare the
 * answers, so a changed rule shows up as the one row that breaks. The encoding test runs each pair
 * both ways and then feeds in malformed input that has to be refused.
 */
#include <gtest/gtest.h>

#include "mail/imap/naming.hpp"
#include "mail/imap/utf7.hpp"

namespace qv::mail::imap::naming_test {
namespace {

TEST(ImapNaming, Slugs) {
    struct Case {
        const char* name;
        const char* slug;
    };
    // Traced for the accented row: both accented letters and the space become dashes, giving
    // "-t--2024"; the pair merges, the leading dash is trimmed, and "t-2024" is left. "!!!" trims
    // down to nothing and falls back to "folder".
    const Case cases[] = {
        {"INBOX", "inbox"},
        {"Sent", "sent"},
        {"Sent Messages", "sent"},
        {"Sent Items", "sent"},
        {"Drafts", "drafts"},
        {"Trash", "trash"},
        {"Deleted", "trash"},
        {"Spam", "spam"},
        {"Junk", "spam"},
        {"Deleted Items", "deleted-items"},
        {"sent items", "sent-items"},  // the table is case-sensitive
        {"!!!", "folder"},
        {"", "folder"},
        {"\xC3\x89t\xC3\xA9 2024", "t-2024"},  // Été: each accented letter is one dash
        {"a & b", "a--b"},
        {"a---b", "a--b"},  // three dashes: one pair merged, one left
        {"a----b", "a--b"},
        {"INBOX.Receipts", "inbox-receipts"},
        {"Work/Projects/2024", "work-projects-2024"},
        {"\xD0\x9F\xD0\xB8\xD1\x81\xD1\x8C\xD0\xBC\xD0\xB0", "folder"},  // Cyrillic only
    };
    // Names outside the table follow text::folderSlug (tests/unit/util/util_slug_test.cpp).
    for (const auto& c : cases) EXPECT_EQ(mailboxSlug(c.name), c.slug) << c.name;
}

TEST(ImapNaming, Parents) {
    struct Case {
        const char* name;
        const char* parent;
    };
    // The name is cut at its last separator and the front part gets its own slug, table included:
    // "Sent Items/2020" gives "sent", not "sent-items". An empty front part stays empty instead of
    // becoming "folder".
    const Case cases[] = {
        {"Work/Projects/2024", "work-projects"},
        {"INBOX.Receipts", "inbox"},
        {"/x", ""},
        {".x", ""},
        {"Work", ""},
        {"Trash/2019", "trash"},
        {"Sent Items/2020", "sent"},
        {"a.b/c", "a-b"},  // a "/" wins over any "."
    };
    for (const auto& c : cases) EXPECT_EQ(parentMailboxSlug(c.name), c.parent) << c.name;
}

TEST(ImapNaming, TrashFiltersAndSkips) {
    struct Case {
        const char* name;
        bool underTrash;
        bool filters;
        bool skip;
    };
    // Being under the trash and being filtered are separate answers: "Trash" itself is not
    // filtered, while "Trash/2019" is under it and still filtered. Only the first part of the name
    // counts, so "INBOX.Trash" is not under the trash. The skip of "Shared/team" depends on case.
    const Case cases[] = {
        {"Trash", true, false, false},       {"Deleted", true, false, false},
        {"trash", true, false, false},       {"TRASH", true, false, false},
        {"Trash/2019", true, true, false},   {"Deleted.Old", true, true, false},
        {"INBOX.Trash", false, true, false}, {"Deleted Items", false, true, false},
        {"INBOX", false, true, false},       {"Sent", false, false, false},
        {"Sent Items", false, false, false}, {"Junk", false, false, false},
        {"Spam", false, false, false},       {"Drafts", false, false, false},
        {"/Trash", true, false, false},  // slugify trims the dash
        {"Shared/team", false, true, true},  {"shared/team", false, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(underTrashMailbox(c.name), c.underTrash) << c.name;
        EXPECT_EQ(filtersApplyToMailbox(c.name), c.filters) << c.name;
        EXPECT_EQ(skipMailbox(c.name), c.skip) << c.name;
    }
}

TEST(ImapMailboxNames, ModifiedUTF7) {
    struct Case {
        const char* utf8;
        const char* utf7;
    };
    // A literal "&" is written "&-", because a bare one opens an encoded run that the next "-"
    // closes.
    const Case cases[] = {
        {"INBOX", "INBOX"},
        {"Entw\xC3\xBC"
         "rfe",
         "Entw&APw-rfe"},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "&ZeVnLIqe-"},
        {"Tom & Jerry", "Tom &- Jerry"},
        {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
         "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
        {"\xF0\x9F\x93\xA7 Mail", "&2D3c5w- Mail"},  // outside the BMP: a surrogate pair
        {"\xC3\x89t\xC3\xA9 2024", "&AMk-t&AOk- 2024"},
    };
    for (const auto& c : cases) {
        auto enc = encodeMailboxName(c.utf8);
        // Asserted, not just expected, because the next line dereferences the result.
        ASSERT_TRUE(enc.ok()) << c.utf8;
        EXPECT_EQ(*enc, c.utf7) << c.utf8;
        auto dec = decodeMailboxName(c.utf7);
        ASSERT_TRUE(dec.ok()) << c.utf7 << ": " << dec.error().message;
        EXPECT_EQ(*dec, c.utf8) << c.utf7;
    }
    // The first and last entries lack the closing dash, "!" is outside the base64 alphabet, and a
    // raw control character may not stand in a name.
    for (const char* bad : {"&ZeVnLIqe", "&Jjo!-", "&2D0-", "&AGE-", "a\001b", "&U,BTFw"}) {
        auto dec = decodeMailboxName(bad);
        EXPECT_FALSE(dec.ok()) << bad;
    }
    EXPECT_FALSE(encodeMailboxName("bad \xFF byte").ok());
}

}  // namespace
}  // namespace qv::mail::imap::naming_test
