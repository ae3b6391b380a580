// The registrations a shared test executable holds (tests/support/group_main.cpp), and GoogleTest's
// filter syntax, which the executable applies itself when it narrows a run to one registration.
#pragma once

#include <string_view>

namespace qv::testing::groups {

// One source file of one registration, relative to the checkout.
struct Source {
    const char* group;
    const char* source;
};

// Generated per executable by cmake/QvModule.cmake; ends with {nullptr, nullptr}.
const Source* sources();

// `*` any run of characters, `?` one character.
inline bool globMatches(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Any of the ':'-separated patterns.
inline bool anyMatches(std::string_view patterns, std::string_view name) {
    while (true) {
        const auto colon = patterns.find(':');
        if (globMatches(patterns.substr(0, colon), name)) return true;
        if (colon == std::string_view::npos) return false;
        patterns.remove_prefix(colon + 1);
    }
}

// "POSITIVE-NEGATIVE": a name that a positive pattern matches (all names when there is none) and
// no negative pattern does.
inline bool filterMatches(std::string_view filter, std::string_view name) {
    const auto dash = filter.find('-');
    const auto positive = filter.substr(0, dash);
    if (!positive.empty() && !anyMatches(positive, name)) return false;
    return dash == std::string_view::npos || !anyMatches(filter.substr(dash + 1), name);
}

}  // namespace qv::testing::groups
