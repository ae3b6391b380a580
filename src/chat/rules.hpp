// Chat rules that the routes share: the channel slug and who may manage a channel's members.
#pragma once

#include <string>
#include <string_view>

namespace qv::chat {

// Lower-cased name: a-z and 0-9 kept, blank, '-' and '_' each one hyphen, everything else
// dropped; hyphens trimmed at both ends. Empty for a name with nothing usable.
std::string chatSlug(std::string_view name);

// A site administrator, the channel's creator (exact address) or a participant whose role is
// owner or admin.
bool CanManageMembers(bool isAdmin, std::string_view createdBy, std::string_view caller, std::string_view role);

// Markdown preview of a message event: trimmed, cut to at most 140 bytes on a character
// boundary with "…" appended when longer.
std::string chatPreview(std::string_view markdown);

}  // namespace qv::chat
