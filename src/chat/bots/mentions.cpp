/*
 * Finds the "@name" words of a text and tests a bot's name against them; both sides are
 * lower-cased, so the comparison ignores case.
 */
#include "chat/bots/mentions.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace qv::chat::bots {

namespace {

bool stripped(char c) {
    static constexpr std::string_view kSet = ".,!?;:()[]<>\"'";
    return kSet.find(c) != std::string_view::npos;
}

}  // namespace

std::vector<std::string> ExtractMentions(std::string_view text) {
    std::vector<std::string> out;
    for (const std::string& word : text::fields(text)) {
        size_t b = 0, e = word.size();
        while (b < e && stripped(word[b])) ++b;
        while (e > b && stripped(word[e - 1])) --e;
        // "(@Anna," shrinks to "@Anna" and gives "anna". A lone "@" or a word of nothing but
        // punctuation is shorter than 2 and drops out, as does "a@b".
        if (e - b < 2 || word[b] != '@') continue;
        std::string name = text::toLower(std::string_view(word).substr(b + 1, e - b - 1));
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    }
    return out;
}

bool mentionsName(const std::vector<std::string>& mentions, std::string_view botName) {
    const std::string want = text::toLower(botName);
    return std::find(mentions.begin(), mentions.end(), want) != mentions.end();
}

}  // namespace qv::chat::bots
