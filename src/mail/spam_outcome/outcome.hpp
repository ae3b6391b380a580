// The spam outcome at ingest: scoring a newly stored message from its envelope, re-scoring it
// from its real header block after the full fetch, the senders the account's rules exempt,
// and what a high score does to the message.
//
// Thresholds: a score of 50 or more, or the scorer's spam verdict (80 or more), links the
// message to the spam label and removes its inbox link; the verdict alone also archives it.
// An outcome once applied is never reversed here.
//
// None of these fails: store errors are logged ("[sync] <account>: ...") or ignored and the
// caller carries on. Runs on the ingesting thread against the caller's pool; no
// state, no lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "mail/spam/scorer.hpp"
#include "store/mail/filter_rules.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::mail::imap {
struct FetchedMessage;
}

namespace qv::mail::spam {

inline constexpr int kSpamLabelThreshold = 50;
inline constexpr std::string_view kAllowPrefix = "Allow: ";
inline constexpr std::string_view kAllowExemptReason = "Allow filter (from equals) — exempt";

// First scoring, for every message header ingest newly stores. `msg` (envelope and flags) may
// be null. `sender` is the first envelope From address as mailbox@host.
void scoreSpamDuringSync(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view mailbox,
                         std::string_view sender, std::string_view subject, const imap::FetchedMessage* msg);
// The same with the account's filter rules already read, for the allow test, and maybe the
// scorer's verdict already worked out (scoreFetched).
void scoreSpamDuringSync(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view mailbox,
                         std::string_view sender, std::string_view subject, const imap::FetchedMessage* msg,
                         std::span<const store::Filter> rules, const SpamResult* verdict = nullptr);

// The scorer's verdict that first scoring gives a fetched message, apart from the allow test.
// Reads no store: the sync works it out on the thread that fetches while the store takes the
// messages before it.
SpamResult scoreFetched(std::string_view email, std::string_view mailbox, std::string_view sender,
                        std::string_view subject, const imap::FetchedMessage* msg);

// Second scoring after the full fetch, from the raw header block. Leaves a message the user
// classified, or from an allowed sender, alone.
void rescoreSpamFromRawHeaders(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view mailbox,
                               std::string_view sender, std::string_view subject, std::string_view rawHeaders);

// Whether an active rule of the account exempts the sender: a rule named "Allow: <pattern>"
// whose pattern is the sender's address or a domain the sender's domain equals or lies below
// (at a label boundary; an empty pattern allows nobody), or a rule with a condition
// from equals <sender> (ignoring case). A read error counts as no rules.
bool senderAllowedByFilter(sql::Pool& db, std::string_view email, std::string_view sender);
bool senderAllowedByRules(std::span<const store::Filter> rules, std::string_view sender);

// The pattern test of "Allow: " rules, exposed for tests.
bool allowPatternMatches(std::string_view pattern, std::string_view sender);

// Applies the thresholds above; every store error is ignored.
void applySpamOutcome(sql::Pool& db, std::string_view email, int64_t messageID, int score, bool isSpam);

// The account's own domain: the text after its one "@"; empty otherwise.
std::string ownDomain(std::string_view email);

}  // namespace qv::mail::spam
