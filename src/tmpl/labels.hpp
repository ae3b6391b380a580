// Mail labels as templates see them, and the label tree of the sidebar.
//
// A label is a record with the fields ID, Email, Name, Slug, Color, IsSystem, IsHidden,
// SortOrder, ParentID (null when unset) and UnreadCount; toValue(Label) builds one. The
// label functions read these fields by name, so any record of that shape will do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tmpl/value.hpp"

namespace qv::tmpl {

// The template view of a stored label (the store's record carries the same fields).
struct Label {
    int64_t ID = 0;
    std::string Email, Name, Slug, Color;
    bool IsSystem = false, IsHidden = false;
    int64_t SortOrder = 0;
    std::optional<int64_t> ParentID;
    int64_t UnreadCount = 0;
};

Value toValue(const Label& l);

// The roots of the label tree, children nested, as LabelNode records: the label's own
// fields, then Label (the whole label), DisplayName (the name without its parent's
// "name/" prefix) and Children (LabelNode list). A label whose parent is not in the list
// is a root with its full name; labels in a parent cycle, and their descendants, are left
// out. labels is in display order; children keep that order.
Value buildLabelTree(const Value& labels);

// JSON array of the labels for the page scripts ("id", "email", "name", "slug", "color",
// "is_system", "is_hidden", "sort_order", "parent_id" as {"Int64","Valid"}, "unread_count"
// when not 0); "null" for no labels.
std::string labelsJSON(const Value& labels);

}  // namespace qv::tmpl
