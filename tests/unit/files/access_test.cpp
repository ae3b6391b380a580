// The files' access rule: what the owner, an editor, a reader and a stranger may do, and the
// refusal each one gets.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "files/access.hpp"

namespace qv::files::access_test {
namespace {

// Checks the access rule in two stages: accessOf turns the owner flag and the optional share into
// an Access level, then requireRead and requireEdit turn that level into a Status. requireOwner is
// tested apart because it takes the owner flag itself, so an editor's level cannot satisfy it.
// Kind and message are both compared, since the wording is part of what the caller gets.
TEST(FilesAccess, TheOwnerEditsAShareGrantsWhatItSaysAndNoShareIsNoAccess) {
    struct Case {
        const char* who;
        bool owner;
        std::optional<bool> share;
        Access want;
    };
    // The share is three-valued: no row, a row without edit rights (false) and a row with them
    // (true). The owner flag wins over the share, so an owner with a false row still gets Edit,
    // not Read.
    const Case cases[] = {
        {"owner", true, std::nullopt, Access::Edit},     {"owner with a stray share row", true, false, Access::Edit},
        {"editor", false, true, Access::Edit},           {"reader", false, false, Access::Read},
        {"stranger", false, std::nullopt, Access::None},
    };
    for (const Case& c : cases) EXPECT_EQ(accessOf(c.owner, c.share), c.want) << c.who;
}

TEST(FilesAccess, RefusalsHideAnEntryWithoutAccessAndTellAReaderItIsReadOnly) {
    struct Case {
        Access access;
        ErrorKind readKind;  // None: allowed
        ErrorKind editKind;
        std::string editMessage;
    };
    // A stranger gets NotFound even for an edit, so the refusal does not reveal that the entry
    // exists. A reader can already see it and is told Forbidden instead.
    const Case cases[] = {
        {Access::None, ErrorKind::NotFound, ErrorKind::NotFound, "File not found"},
        {Access::Read, ErrorKind::None, ErrorKind::Forbidden, "Read-only: shared by the owner without edit rights"},
        {Access::Edit, ErrorKind::None, ErrorKind::None, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.access));
        const Status read = requireRead(c.access);
        EXPECT_EQ(read.ok(), c.readKind == ErrorKind::None);
        if (!read.ok()) {
            EXPECT_EQ(read.error().kind, c.readKind);
            // A refused read has one text at every level, so the table has no column for it.
            EXPECT_EQ(read.error().message, "File not found");
        }
        const Status edit = requireEdit(c.access);
        EXPECT_EQ(edit.ok(), c.editKind == ErrorKind::None);
        if (!edit.ok()) {
            EXPECT_EQ(edit.error().kind, c.editKind);
            EXPECT_EQ(edit.error().message, c.editMessage);
        }
    }
}

TEST(FilesAccess, OnlyTheOwnerSharesMovesOrDeletes) {
    EXPECT_TRUE(requireOwner(true, "Only the owner can delete this file").ok());
    // An editor who is not the owner is refused with the operation's own text.
    const Status refused = requireOwner(false, "Only the owner can delete this file");
    // Stops the test here if the call was allowed, because the lines below read an error that only
    // a refusal has.
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(ErrorKind::Forbidden));
    EXPECT_EQ(refused.error().message, "Only the owner can delete this file");
}

}  // namespace
}  // namespace qv::files::access_test
