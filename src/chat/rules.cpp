/*
 * Pure text and permission helpers for chat channels and message previews; they share no state and
 * depend only on their arguments.
 */
#include "chat/rules.hpp"

#include "util/text.hpp"

namespace qv::chat {

std::string chatSlug(std::string_view name) {
    const std::string lower = text::toLower(name);
    std::string out;
    out.reserve(lower.size());
    for (char c : lower) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += c;
        } else if (c == ' ' || c == '-' || c == '_') {
            // Runs are not collapsed: "A - B" becomes "a---b".
            out += '-';
        }
        // Every other byte, and so every code point outside ASCII, is dropped.
    }
    const size_t first = out.find_first_not_of('-');
    if (first == std::string::npos) return {};
    const size_t last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

// The empty-caller test keeps an unknown caller from matching a channel whose creator is empty
// too. Role names are compared exactly.
bool CanManageMembers(bool isAdmin, std::string_view createdBy, std::string_view caller, std::string_view role) {
    return isAdmin || (!caller.empty() && caller == createdBy) || role == "owner" || role == "admin";
}

std::string chatPreview(std::string_view markdown) {
    constexpr size_t kMaxPreviewBytes = 140;
    const std::string trimmed = text::trimSpace(markdown);
    if (trimmed.size() <= kMaxPreviewBytes) return trimmed;
    // The ellipsis comes on top of the limit, adding three bytes in UTF-8.
    return std::string(text::truncateUTF8(trimmed, kMaxPreviewBytes)) + "\u2026";
}

}  // namespace qv::chat
