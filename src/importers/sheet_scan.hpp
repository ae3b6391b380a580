// The cells of a worksheet part's sheetData in document order, read with XmlPull (fed in
// chunks as the part is inflated) without building a tree: a 100,000-row sheet is a million
// cells. An error of an event stops the scan and is returned as it is.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "importers/xml_pull.hpp"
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

class SheetScanner : public XmlPull {
public:
    explicit SheetScanner(const SheetScanEvents& events) : events_(events) {}

private:
    Status onTag(std::string_view name, std::string_view attrs, bool closing, bool selfClosing) override;
    void onText(std::string_view text, bool raw) override;

    enum class In { Outside, SheetData, Row, Cell };
    const SheetScanEvents& events_;
    In where_ = In::Outside;
    bool inV_ = false, inIs_ = false, inT_ = false, inPhonetic_ = false;
    ScannedCell cell_;
    std::string cellAttrs_;  // the cell's attribute text, which cell_'s views point into
};

// The whole part at once.
Status scanSheet(std::string_view xml, const SheetScanEvents& events);

}  // namespace qv::importers
