/*
 * Converts labels to template records, nests them into a tree and writes them as JSON. The tree is
 * made in two passes: TreeBuilder first indexes the labels by ID, then run() sorts them into roots
 * and children and build() descends from each root. Fields are read through helpers that replace a
 * missing or wrongly typed field by null, 0 or empty text, so an incomplete record does not stop
 * either function.
 */
#include "tmpl/labels.hpp"

#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "util/json.hpp"

namespace qv::tmpl {

namespace {

const Value& fieldOf(const Value& rec, std::string_view name) {
    // One shared null serves every miss, so the returned reference stays valid after the call.
    static const Value kNull;
    const Value* v = rec.find(name);
    return v ? *v : kNull;
}

int64_t intField(const Value& rec, std::string_view name) {
    const Value& v = fieldOf(rec, name);
    return v.kind() == Value::Kind::Int ? v.integer() : 0;
}

std::string textField(const Value& rec, std::string_view name) {
    const Value& v = fieldOf(rec, name);
    return v.isText() ? v.text() : std::string();
}

struct TreeNode {
    Value label;
    std::string displayName;
};

// Keeps a reference to the label list, which must outlive the builder. The constructor has to
// index every label before run() looks up parents, since a child may come before its parent in the
// list.
class TreeBuilder {
public:
    explicit TreeBuilder(const std::vector<Value>& labels) : labels_(labels) {
        for (size_t i = 0; i < labels.size(); ++i) {
            int64_t id = intField(labels[i], "ID");
            nodes_[id] = TreeNode{labels[i], textField(labels[i], "Name")};
        }
    }

    Value run() {
        std::vector<int64_t> roots;
        for (const auto& l : labels_) {
            int64_t id = intField(l, "ID");
            const Value& parent = fieldOf(l, "ParentID");
            // A parent that is null, zero, negative or not in the list gives end(), which makes
            // the label a root.
            auto p = parent.kind() == Value::Kind::Int && parent.integer() > 0 ? nodes_.find(parent.integer())
                                                                               : nodes_.end();
            if (p == nodes_.end()) {
                roots.push_back(id);
                continue;
            }
            // The prefix is the parent's full name, not its shortened one: "A/B/C" below "A/B"
            // becomes "C", even though "A/B" itself is shown as "B".
            std::string prefix = textField(p->second.label, "Name") + "/";
            std::string& dn = nodes_[id].displayName;
            if (dn.starts_with(prefix)) dn.erase(0, prefix.size());
            children_[p->first].push_back(id);
        }
        std::vector<Value> out;
        for (int64_t id : roots) {
            // Roots can hold the same ID twice when the list does; only the first is built. Labels
            // in a cycle all have a parent, so none of them gets into roots and build() does not
            // reach them.
            if (visited_.count(id)) continue;
            out.push_back(build(id));
        }
        return Value(std::move(out));
    }

private:
    Value build(int64_t id) {
        visited_.insert(id);
        const TreeNode& n = nodes_[id];
        std::vector<Value> kids;
        // The recursion may add entries to children_ through operator[], but references to
        // unordered_map elements survive a rehash, so this loop and n stay valid.
        for (int64_t cid : children_[id]) {
            if (!visited_.count(cid)) kids.push_back(build(cid));
        }
        std::vector<Entry> fields;
        if (n.label.kind() == Value::Kind::Record || n.label.kind() == Value::Kind::Map) fields = n.label.entries();
        fields.emplace_back("Label", n.label);
        fields.emplace_back("DisplayName", n.displayName);
        fields.emplace_back("Children", Value(std::move(kids)));
        return Value::record(std::move(fields));
    }

    const std::vector<Value>& labels_;
    std::unordered_map<int64_t, TreeNode> nodes_;
    std::unordered_map<int64_t, std::vector<int64_t>> children_;
    std::unordered_set<int64_t> visited_;
};

}  // namespace

Value toValue(const Label& l) {
    return Value::record({{"ID", l.ID},
                          {"Email", l.Email},
                          {"Name", l.Name},
                          {"Slug", l.Slug},
                          {"Color", l.Color},
                          {"IsSystem", l.IsSystem},
                          {"IsHidden", l.IsHidden},
                          {"SortOrder", l.SortOrder},
                          {"ParentID", Value(l.ParentID)},
                          {"UnreadCount", l.UnreadCount}});
}

Value buildLabelTree(const Value& labels) {
    if (labels.kind() != Value::Kind::List) return Value(std::vector<Value>{});
    return TreeBuilder(labels.items()).run();
}

std::string labelsJSON(const Value& labels) {
    if (labels.kind() != Value::Kind::List || labels.items().empty()) return "null";
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& l : labels.items()) {
        const Value& parent = fieldOf(l, "ParentID");
        bool valid = parent.kind() == Value::Kind::Int;
        nlohmann::ordered_json j;
        j["id"] = intField(l, "ID");
        j["email"] = textField(l, "Email");
        j["name"] = textField(l, "Name");
        j["slug"] = textField(l, "Slug");
        j["color"] = textField(l, "Color");
        j["is_system"] = fieldOf(l, "IsSystem").truthy();
        j["is_hidden"] = fieldOf(l, "IsHidden").truthy();
        j["sort_order"] = intField(l, "SortOrder");
        // Valid only tells whether ParentID is an integer, so a parent of 0 is written as valid
        // here while the tree treats it as a root.
        j["parent_id"] = nlohmann::ordered_json{{"Int64", valid ? parent.integer() : 0}, {"Valid", valid}};
        if (int64_t unread = intField(l, "UnreadCount"); unread != 0) j["unread_count"] = unread;
        arr.push_back(std::move(j));
    }
    return json::encode(arr, json::EncodeOptions{.trailingNewline = false});
}

}  // namespace qv::tmpl
