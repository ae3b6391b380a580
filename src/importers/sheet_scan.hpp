// A pull scanner over a worksheet part: the cells of sheetData in document order, without
// building a tree (a 100,000-row sheet is a million cells). Elements match by local name;
// comments, processing instructions, DOCTYPE and CDATA are handled, text is entity-decoded with
// the five predefined entities and character references only, and line ends read as LF.
// Fails on a tag, comment or reference cut off by the end, and on elements left open.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::importers {

struct ScannedCell {
    std::string_view ref;    // attribute r ("" when absent)
    std::string_view type;   // attribute t
    std::string_view style;  // attribute s
    bool hasValue = false;   // a v element was present
    std::string value;       // text of v, or the joined t texts of an inline string
};

struct SheetScanEvents {
    // A row starts; ref is its attribute r ("" when absent).
    std::function<Status(std::string_view ref)> row;
    std::function<Status(ScannedCell& cell)> cell;
};

Status scanSheet(std::string_view xml, const SheetScanEvents& events);

}  // namespace qv::importers
