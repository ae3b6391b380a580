// The main of a shared test executable: it holds the sources of several registrations
// (cmake/QvModule.cmake) so that GoogleTest, gmock and the JSON library are compiled once for all
// of them. QV_TEST_GROUP names one registration and narrows the executable to the cases of that
// registration's sources, when listing and when running alike; unset, every case is there.
// `--qv_check_groups` fails when a case lies in no registration's sources: no run would reach it.
#include "support/test_groups.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qv::testing::groups::Source;

bool endsWithPath(std::string_view file, std::string_view rel) {
    if (file == rel) return true;
    return file.size() > rel.size() && file.ends_with(rel) && file[file.size() - rel.size() - 1] == '/';
}

// The registrations whose sources hold `file`.
std::vector<std::string_view> groupsOf(std::string_view file) {
    std::vector<std::string_view> found;
    for (const Source* s = qv::testing::groups::sources(); s->group != nullptr; ++s) {
        if (endsWithPath(file, s->source)) found.emplace_back(s->group);
    }
    return found;
}

bool knownGroup(std::string_view group) {
    for (const Source* s = qv::testing::groups::sources(); s->group != nullptr; ++s) {
        if (group == s->group) return true;
    }
    return false;
}

template <typename Visit>
void eachTest(Visit visit) {
    const auto& unit = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const auto& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) visit(*suite.GetTestInfo(j));
    }
}

int checkGroups() {
    int faults = 0;
    eachTest([&](const ::testing::TestInfo& t) {
        if (!groupsOf(t.file()).empty()) return;
        ++faults;
        std::cerr << t.test_suite_name() << '.' << t.name() << " (" << t.file()
                  << ") lies in no registration's sources\n";
    });
    return faults == 0 ? 0 : 1;
}

// Narrows the run to the group's cases that the filter given on the command line lets through,
// by naming each of them in the filter.
void narrowTo(std::string_view group) {
    std::string names;
    eachTest([&](const ::testing::TestInfo& t) {
        const std::string full = std::string(t.test_suite_name()) + '.' + t.name();
        if (!qv::testing::groups::filterMatches(GTEST_FLAG_GET(filter), full)) return;
        for (auto g : groupsOf(t.file())) {
            if (g != group) continue;
            if (!names.empty()) names += ':';
            names += full;
            break;
        }
    });
    GTEST_FLAG_SET(filter, names.empty() ? std::string("-*") : names);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--qv_check_groups") == 0) return checkGroups();
    if (const char* group = std::getenv("QV_TEST_GROUP"); group != nullptr && *group != '\0') {
        if (!knownGroup(group)) {
            std::cerr << "QV_TEST_GROUP: no registration named " << group << " in this executable\n";
            return 2;
        }
        narrowTo(group);
    }
    return RUN_ALL_TESTS();
}
