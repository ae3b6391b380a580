/*
 * Tests a colour text by length and leading '#', then every remaining character against the hex
 * digit ranges.
 */
#include "calendar/color.hpp"

namespace qv::calendar {

bool ValidColor(std::string_view color) {
    if (color.size() != 7 || color[0] != '#') return false;
    for (char c : color.substr(1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace qv::calendar
