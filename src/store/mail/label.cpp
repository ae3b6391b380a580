#include "store/mail/label.hpp"

#include <nlohmann/json.hpp>

#include "store/json_forms.hpp"

namespace qv::store {

nlohmann::ordered_json toJSON(const Label& l) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = l.ID;
    j["email"] = l.Email;
    j["name"] = l.Name;
    j["slug"] = l.Slug;
    j["color"] = l.Color;
    j["is_system"] = l.IsSystem;
    j["is_hidden"] = l.IsHidden;
    j["sort_order"] = l.SortOrder;
    j["parent_id"] = nullInt64JSON(l.ParentID);
    if (l.UnreadCount != 0) j["unread_count"] = l.UnreadCount;
    return j;
}

}  // namespace qv::store
