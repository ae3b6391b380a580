// A shared test executable applies GoogleTest's filter itself when it narrows a run to one
// registration: it must let through exactly what GoogleTest would.
#include <gtest/gtest.h>

#include "support/test_groups.hpp"

namespace test_support_test_groups_test {
namespace {

using qv::testing::groups::filterMatches;

struct FilterCase {
    const char* filter;
    const char* name;
    bool matches;
};
// Named by its filter and name (the test's name in CTest), never by its bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << '"' << c.filter << "\" on " << c.name; }

class GroupFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(GroupFilter, MatchesAsGoogleTestDoes) {
    const auto& c = GetParam();
    EXPECT_EQ(filterMatches(c.filter, c.name), c.matches) << "filter \"" << c.filter << "\", name " << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupFilter,
                         ::testing::Values(FilterCase{"*", "Suite.Case", true},                        //
                                           FilterCase{"", "Suite.Case", true},                         // no filter
                                           FilterCase{"Suite.Case", "Suite.Case", true},               //
                                           FilterCase{"Suite.Case", "Suite.CaseTwo", false},           // whole name
                                           FilterCase{"Suite.*", "Suite.Case", true},                  //
                                           FilterCase{"Suite.*", "Other.Case", false},                 //
                                           FilterCase{"S?ite.Case", "Suite.Case", true},               //
                                           FilterCase{"S?ite.Case", "Site.Case", false},               // one char
                                           FilterCase{"A.*:Suite.*", "Suite.Case", true},              // any of
                                           FilterCase{"-Suite.Slow", "Suite.Case", true},              // negative only
                                           FilterCase{"-Suite.Slow", "Suite.Slow", false},             //
                                           FilterCase{"Suite.*-Suite.Slow:X.*", "Suite.Slow", false},  //
                                           FilterCase{"Suite.*-Suite.Slow:X.*", "Suite.Fast", true},   //
                                           FilterCase{"*Case*", "Pre/Suite.ACaseB/0", true},           // parameterised
                                           FilterCase{"a*b*c", "aXbYc", true},                         //
                                           FilterCase{"a*b*c", "aXbYcZ", false},                       //
                                           FilterCase{"**", "", true}));

}  // namespace

}  // namespace test_support_test_groups_test
