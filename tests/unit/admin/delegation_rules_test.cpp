/*
 * Table-driven checks of two string helpers for mailbox delegation: the in-place rewrite of old
 * permission names and the cut of an address's domain.
 */
#include <gtest/gtest.h>

#include "admin/delegation_rules.hpp"

namespace qv::admin::delegation_rules_test {
namespace {

TEST(DelegationRules, OldPermissionNamesBecomeSendInPlace) {
    struct Case {
        std::vector<std::string> in, out;
        bool changed;
    } cases[] = {
        {{"read", "compose"}, {"read", "send"}, true},
        {{"compose", "reply"}, {"send", "send"}, true},  // duplicates stay
        {{"read", "edit", "send"}, {"read", "edit", "send"}, false},
        {{"Compose", "admin"}, {"Compose", "admin"}, false},  // exact names only; others kept
        {{}, {}, false},
    };
    // The case is copied, not bound to a const reference, because the rewrite edits c.in itself.
    // The return value must agree with the edit: an unchanged list, the empty one included, gives
    // false.
    for (Case c : cases) {
        EXPECT_EQ(RewriteLegacyPermissions(c.in), c.changed);
        EXPECT_EQ(c.in, c.out);
    }
}

TEST(DelegationRules, DomainIsTheTextAfterTheLastAt) {
    struct Case {
        const char *address, *domain;
    } cases[] = {
        {"a@example.org", "example.org"}, {"a@b@Example.org", "Example.org"}, {"nobody", ""}, {"a@", ""}, {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(AddressDomain(c.address), c.domain) << c.address;
}

}  // namespace
}  // namespace qv::admin::delegation_rules_test
