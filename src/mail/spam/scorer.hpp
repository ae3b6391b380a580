// Header-based spam scoring: a fixed table of weighted rules over a message's headers, its
// sender and subject, its IMAP folder and flags. Reads no body, touches no store or network,
// keeps no state and cannot fail; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.hpp"

namespace qv::mail::spam {

// Lower-case header name to one value; an absent name reads as the empty text.
using HeaderMap = std::map<std::string, std::string, std::less<>>;

struct SpamResult {
    int score = 0;
    bool isSpam = false;               // score of 80 or more
    std::vector<std::string> reasons;  // one per rule that fired, in rule order
};

inline constexpr int kSpamThreshold = 80;

// `sender` and `subject` come from the arguments, never from the map. `ownDomain` is the part
// after "@" of the account's address (or empty): mail from it is exempt. `now` is the time the
// far-from-current Date rule measures against.
SpamResult ScoreSpam(const HeaderMap& headers, std::string_view sender, std::string_view subject, bool inJunkFolder,
                     const std::vector<std::string>& imapFlags, std::string_view ownDomain, Time now);
SpamResult ScoreSpam(const HeaderMap& headers, std::string_view sender, std::string_view subject, bool inJunkFolder,
                     const std::vector<std::string>& imapFlags, std::string_view ownDomain);

// Whether an IMAP mailbox name is a junk folder ("Junk", "INBOX.Junk", "[Gmail]/Spam", …).
bool IsJunkFolder(std::string_view mailbox);

// Reads a raw header block (up to its first empty line): names lower-cased and trimmed, values
// trimmed, folded lines joined with one space, the last of repeated headers kept.
HeaderMap ParseHeadersFromRaw(std::string_view raw);

// The rule groups and helpers the scorer is built from, exposed for tests.
struct PartialScore {
    int score = 0;
    std::vector<std::string> reasons;
};
PartialScore scoreUpstreamHeaders(const HeaderMap& h);
PartialScore scoreAuthenticationResults(const HeaderMap& h);
PartialScore scoreHeaderHeuristics(const HeaderMap& h, std::string_view sender, std::string_view subject, Time now);
// Lower-case domain of an address ("Name <a@Example.org>" gives "example.org"); empty without "@".
std::string extractDomain(std::string_view address);
// The last two dot-separated labels of a domain; a domain without a dot unchanged.
std::string tld(std::string_view domain);
// Whether `text` (lower-cased here) has `key`, optional spaces, "=", optional spaces and a
// value beginning with `value`, at any occurrence of the key.
bool containsWord(std::string_view text, std::string_view key, std::string_view value);

}  // namespace qv::mail::spam
