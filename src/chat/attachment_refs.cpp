/*
 * Swaps attachment references in cleaned HTML for image tags or links in one forward pass, and
 * collects the ids of such references from Markdown. Both ways ask matchRef what counts as a
 * reference, so they agree on its spelling. Only the HTML pass tracks tags, leaving attribute
 * values as they are.
 */
#include "chat/attachment_refs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/html_escape.hpp"
#include "util/text.hpp"

namespace qv::chat {

namespace {

constexpr std::string_view kRefOpen = "[attachment:";

// Without info the result is a plain link labelled "attachment 7" for id 7. The file name is
// escaped because it lands in an attribute or in link text, and this markup is not cleaned
// afterwards.
std::string refMarkup(int64_t id, const std::optional<AttachmentInfo>& info) {
    const std::string url = fmt::format("/api/chat/attachments/{}", id);
    if (info && info->IsImage) {
        std::string out = fmt::format("<img src=\"{}\" alt=\"{}\"", url, text::htmlEscaped(info->Filename));
        // Sizes are written as a pair or not at all, since 0 stands for an unknown dimension.
        if (info->Width > 0 && info->Height > 0)
            out += fmt::format(" width=\"{}\" height=\"{}\"", info->Width, info->Height);
        out += " class=\"chat-attachment\" loading=\"lazy\">";
        return out;
    }
    std::string label =
        info && !info->Filename.empty() ? text::htmlEscaped(info->Filename) : fmt::format("attachment {}", id);
    if (info && info->Size > 0) label += " (" + humanSize(info->Size) + ")";
    return fmt::format("<a href=\"{}\" class=\"chat-attachment-link\" download>{}</a>", url, label);
}

// The reference starting at `pos` ("[attachment:" digits "]"): its length and id, or 0.
size_t matchRef(std::string_view s, size_t pos, int64_t& id) {
    // substr stops at the end of s, so a cut-off opening simply compares unequal.
    if (s.substr(pos, kRefOpen.size()) != kRefOpen) return 0;
    size_t i = pos + kRefOpen.size();
    const size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // Only digits may stand before the bracket, so "[attachment:]" and "[attachment:-5]" remain
    // text.
    if (i == digits || i >= s.size() || s[i] != ']') return 0;
    auto n = text::parseInt64(s.substr(digits, i - digits));
    if (!n) return 0;  // more digits than a 64-bit id holds: left as text
    id = *n;
    // The closing bracket is counted too: "[attachment:42]" gives 12 + 2 + 1 = 15.
    return i + 1 - pos;
}

}  // namespace

std::string RenderAttachmentRefs(std::string_view html, const AttachmentLookup& lookup) {
    if (html.find(kRefOpen) == std::string_view::npos) return std::string(html);
    std::string out;
    out.reserve(html.size());
    bool inTag = false;
    for (size_t i = 0; i < html.size();) {
        const char c = html[i];
        // Cleaned HTML escapes every '<' and '>' in text and attribute values, so these two
        // bytes mark tags exactly.
        if (inTag) {
            if (c == '>') inTag = false;
            out += c;
            ++i;
            continue;
        }
        if (c == '<') {
            inTag = true;
            out += c;
            ++i;
            continue;
        }
        int64_t id = 0;
        if (c == '[') {
            if (size_t len = matchRef(html, i, id); len > 0 && id > 0) {
                // Calling an empty std::function throws, hence the test. The markup goes straight
                // to out and is not scanned again, so a file name that spells a reference is not
                // expanded.
                out += refMarkup(id, lookup ? lookup(id) : std::nullopt);
                i += len;
                continue;
            }
        }
        // A '[' that opens no reference is copied alone, so in "[[attachment:5]" the second
        // bracket still gets its turn.
        out += c;
        ++i;
    }
    return out;
}

std::vector<int64_t> AttachmentRefsInMD(std::string_view md) {
    std::vector<int64_t> out;
    for (size_t i = md.find(kRefOpen); i != std::string_view::npos; i = md.find(kRefOpen, i + 1)) {
        int64_t id = 0;
        // The linear search for duplicates keeps the order of first appearance.
        if (matchRef(md, i, id) > 0 && id > 0 && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
    return out;
}

std::string humanSize(int64_t n) {
    // Units are powers of 1024: 1572864 bytes give "1.5 MB".
    if (n >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
    if (n < 1024) return fmt::format("{} B", n);
    return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024.0);
}

}  // namespace qv::chat
