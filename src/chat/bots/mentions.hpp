// Mentions in a chat message and the rule that decides whether a mention-only bot hears it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::chat::bots {

// The names mentioned in a text: each white-space separated word, stripped at both ends of
// . , ! ? ; : ( ) [ ] < > " ', that starts with "@" and has more after it; the rest of the
// word lower-cased (Unicode), each name once, in order of first appearance.
std::vector<std::string> ExtractMentions(std::string_view text);

// Whether the bot's name, lower-cased, is one of the extracted mentions exactly.
bool mentionsName(const std::vector<std::string>& mentions, std::string_view botName);

}  // namespace qv::chat::bots
