// Attachment references ("[attachment:N]") in a chat message's cleaned HTML, replaced by an
// inline image or a download link to /api/chat/attachments/N. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::chat {

struct AttachmentInfo {
    bool IsImage = false;
    std::string Filename;
    int64_t Size = 0;
    std::string ContentType;
    int64_t Width = 0;
    int64_t Height = 0;
};

// Attachment id to what is known of it; absent when unknown.
using AttachmentLookup = std::function<std::optional<AttachmentInfo>(int64_t id)>;

// Replaces each reference with a positive id found in text (code included), never inside a
// tag; id 0 stays as written. `lookup` may be empty. The markup written is not cleaned again.
std::string RenderAttachmentRefs(std::string_view html, const AttachmentLookup& lookup);

// The positive ids referenced in Markdown, in order of first appearance, each once.
std::vector<int64_t> AttachmentRefsInMD(std::string_view markdown);

// "1023 B", "1.5 KB", "1.0 MB".
std::string humanSize(int64_t bytes);

}  // namespace qv::chat
