// Calendar colours.
#pragma once

#include <string_view>

namespace qv::calendar {

// "#" followed by exactly six hexadecimal digits of either case.
bool ValidColor(std::string_view color);

// The colour a new calendar gets when none is sent.
inline constexpr std::string_view kDefaultColor = "#03a9f4";

}  // namespace qv::calendar
