/*
 * Follows the nesting of sheetData, row and c with a four-state machine driven by the tags and
 * text that XmlPull reports. A row is announced when its tag opens, a cell once it is closed and
 * its text is complete. One cell object is reused for the whole sheet, so its views and value hold
 * only until the next cell starts.
 */
#include "importers/sheet_scan.hpp"

namespace qv::importers {

void SheetScanner::onText(std::string_view text, bool raw) {
    if ((inV_ && where_ == In::Cell) || (inT_ && inIs_ && !inPhonetic_)) appendText(cell_.value, text, raw);
}

Status SheetScanner::onTag(std::string_view name, std::string_view attrs, bool closing, bool selfClosing) {
    switch (where_) {
        case In::Outside:
            // A self-closing sheetData has no content to enter, so the state stays Outside.
            if (name == "sheetData" && !closing && !selfClosing) where_ = In::SheetData;
            break;
        case In::SheetData:
            if (name == "sheetData" && closing) where_ = In::Outside;
            else if (name == "row" && !closing) {
                if (Status st = events_.row(xmlAttrOf(attrs, "r")); !st) return st;
                if (!selfClosing) where_ = In::Row;
            }
            break;
        case In::Row:
            if (name == "row" && closing) where_ = In::SheetData;
            else if (name == "c" && !closing) {
                // The attribute text is copied before the views are taken, because they are still
                // read at the cell's closing tag, long after this call has returned.
                cellAttrs_.assign(attrs);
                cell_.ref = xmlAttrOf(cellAttrs_, "r");
                cell_.type = xmlAttrOf(cellAttrs_, "t");
                cell_.style = xmlAttrOf(cellAttrs_, "s");
                cell_.hasValue = false;
                // The event gets the cell by non-const reference and may have moved the value
                // away.
                cell_.value.clear();
                inV_ = inIs_ = inT_ = inPhonetic_ = false;
                if (selfClosing) {
                    if (Status st = events_.cell(cell_); !st) return st;
                } else {
                    where_ = In::Cell;
                }
            }
            break;
        case In::Cell:
            if (name == "c" && closing) {
                where_ = In::Row;
                if (Status st = events_.cell(cell_); !st) return st;
            } else if (name == "v" && !inIs_) {
                // An empty v element still counts as a value, one with empty text.
                if (!closing) cell_.hasValue = true;
                inV_ = !closing && !selfClosing;
            } else if (name == "is") {
                inIs_ = !closing && !selfClosing;
            } else if (name == "rPh") {
                inPhonetic_ = !closing && !selfClosing;
            } else if (name == "t") {
                inT_ = !closing && !selfClosing;
            }
            break;
    }
    return {};
}

Status scanSheet(std::string_view xml, const SheetScanEvents& events) {
    SheetScanner scanner(events);
    if (Status st = scanner.feed(xml); !st) return st;
    return scanner.finish();
}

}  // namespace qv::importers
