// The chat HTML policy: the common allow-list for user-written content with the chat additions
// (table cell alignment styles, task-list checkboxes, code language classes). Relative image
// sources must be chat attachment downloads; addresses keep http, https, mailto and relative
// forms; links get rel="nofollow". Built once, then shared read-only by every thread.
#pragma once

#include <string>
#include <string_view>

namespace qv::html {
class Policy;
}

namespace qv::chat {

const html::Policy& chatPolicy();

// Cleans HTML with chatPolicy().
std::string SanitizeChatHTML(std::string_view html);

// Whether the policy keeps this address on a link (href) or an image (src).
bool ChatLinkAllowed(std::string_view url);
bool ChatImageAllowed(std::string_view url);

}  // namespace qv::chat
