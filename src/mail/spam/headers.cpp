/*
 * Recognises junk folders by name and reads a message's header block into a map from lower-cased
 * field names to trimmed values, the form in which the scorer looks them up.
 */
#include <array>

#include "mail/spam/scorer.hpp"
#include "util/text.hpp"

namespace qv::mail::spam {

namespace {

constexpr std::array<std::string_view, 8> kJunkFolderNames = {
    "junk", "spam", "junk e-mail", "junk email", "bulk mail", "[gmail]/spam", "[gmail]/junk", "correo no deseado"};

}  // namespace

bool IsJunkFolder(std::string_view mailbox) {
    const std::string name = text::toLower(mailbox);
    for (std::string_view junk : kJunkFolderNames) {
        if (name == junk) return true;
        // A subfolder counts too: "INBOX.Spam" matches through the dot before "spam", while
        // "notspam" has no separator there and does not.
        if (name.size() > junk.size() && name.ends_with(junk)) {
            const char sep = name[name.size() - junk.size() - 1];
            if (sep == '/' || sep == '.') return true;
        }
    }
    return false;
}

HeaderMap ParseHeadersFromRaw(std::string_view raw) {
    HeaderMap headers;
    std::string current;
    bool haveCurrent = false;
    size_t pos = 0;
    while (pos <= raw.size()) {
        size_t nl = raw.find('\n', pos);
        // A last line without a newline is still read; pos then passes the end and stops the loop.
        if (nl == std::string_view::npos) nl = raw.size();
        std::string_view line = raw.substr(pos, nl - pos);
        pos = nl + 1;
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The first empty line ends the header block, so body text does not become a field.
        if (line.empty()) break;
        if (haveCurrent && (line.front() == ' ' || line.front() == '\t')) {
            std::string& value = headers[current];
            value += ' ';
            value += text::trimSpace(line);
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        current = text::toLower(text::trimSpace(line.substr(0, colon)));
        // A repeated field replaces the earlier value.
        headers[current] = text::trimSpace(line.substr(colon + 1));
        haveCurrent = true;
    }
    return headers;
}

}  // namespace qv::mail::spam
