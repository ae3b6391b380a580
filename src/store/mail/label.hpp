// The label record: one folder of an account. Labels attached to messages carry only id,
// owner, name, slug, colour and the system flag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::store {

struct Label {
    int64_t ID = 0;
    std::string Email;
    std::string Name;
    std::string Slug;
    std::string Color;
    bool IsSystem = false;
    bool IsHidden = false;
    int64_t SortOrder = 0;
    std::optional<int64_t> ParentID;
    int64_t UnreadCount = 0;  // filled by the web interface, never by the store
};

}  // namespace qv::store
