/*
 * Turns spam scores into changes on stored messages. First scoring tests the sender against the
 * account's rules, then scores the message's own headers or, without those, a few rebuilt from its
 * envelope. Second scoring does the same from the raw header block, unless the user has already
 * classified the message. Both record the score in the store and end in applySpamOutcome, which
 * changes labels and the archived state. An allowed sender stops either path before that step.
 */
#include "mail/spam_outcome/outcome.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <vector>

#include "mail/filters/filters.hpp"
#include "mail/imap/types.hpp"
#include "mail/spam/scorer.hpp"
#include "sql/pool.hpp"
#include "store/mail/filter_rules.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/mailbox_labels.hpp"
#include "store/mail/spam_verdicts.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::mail::spam {

namespace {

// "Mon, 02 Jan 2006 15:04:05 +0000": the envelope date is held in UTC.
std::string outcomeMailDate(Time t) {
    using namespace std::chrono;
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Splits the time into a calendar day and the rest of that day. Rounding down, not toward
    // zero, keeps the time of day from going negative for dates before 1970.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const weekday wd{day};
    const hh_mm_ss<seconds> tod{floor<seconds>(t - day)};
    // Weekdays count from Sunday as 0, matching kDays, while months count from 1 and need the
    // minus one: March is 3 and reads kMonths[2].
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} +0000", kDays[wd.c_encoding()],
                       static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                       static_cast<int>(ymd.year()), tod.hours().count(), tod.minutes().count(), tod.seconds().count());
}

// The message's own header block when the fetch carried it (the new-mail check asks for it, so
// an upstream filter's verdict counts before the message is announced); else what the envelope
// tells.
HeaderMap outcomeEnvelopeHeaders(const imap::FetchedMessage* msg) {
    HeaderMap h;
    if (msg == nullptr) return h;
    if (!msg->header.empty()) return ParseHeadersFromRaw(msg->header);
    if (!msg->hasEnvelope) return h;
    const imap::Envelope& env = msg->envelope;
    // Keys are written in lower case because the scorer looks headers up that way. An empty field
    // is left out, which reads the same as an absent header.
    if (!env.messageID.empty()) h["message-id"] = env.messageID;
    if (!isZero(env.date)) h["date"] = outcomeMailDate(env.date);
    if (!env.to.empty()) h["to"] = env.to.front().address();
    if (!env.replyTo.empty()) h["reply-to"] = env.replyTo.front().address();
    return h;
}

}  // namespace

std::string ownDomain(std::string_view email) {
    const size_t at = email.find('@');
    if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) return {};
    return std::string(email.substr(at + 1));
}

bool allowPatternMatches(std::string_view pattern, std::string_view sender) {
    std::string p = text::toLower(text::trimSpace(pattern));
    const std::string s = text::toLower(text::trimSpace(sender));
    if (p.empty() || s.empty()) return false;  // an empty pattern allows nobody
    if (p == s) return true;
    if (p.front() == '@') p.erase(0, 1);
    // A whole address allows only itself; a domain allows itself and its subdomains, never a
    // name that merely ends in the same letters.
    if (p.empty() || p.find('@') != std::string::npos) return false;
    const std::string d = extractDomain(s);
    if (d.empty()) return false;
    // With pattern "example.org" (11 characters), "mail.example.org" (16) has a dot at index 16 -
    // 11 - 1 = 4 and matches. "badexample.org" (14) has "d" at index 2 and is refused, though its
    // ending is the same.
    return d == p || (d.size() > p.size() && d.ends_with(p) && d[d.size() - p.size() - 1] == '.');
}

bool senderAllowedByFilter(sql::Pool& db, std::string_view email, std::string_view sender) {
    // Tested before the read, so a blank sender costs no query.
    if (text::trimSpace(sender).empty()) return false;
    auto rules = store::GetFilters(db, email);
    if (!rules) return false;
    return senderAllowedByRules(*rules, sender);
}

bool senderAllowedByRules(std::span<const store::Filter> rules, std::string_view sender) {
    if (text::trimSpace(sender).empty()) return false;
    const std::string lowSender = text::toLower(sender);
    for (const auto& rule : rules) {
        if (!rule.IsActive) continue;
        // The name is tried first, so a matching "Allow: " rule never has its conditions parsed.
        if (rule.Name.starts_with(kAllowPrefix) && allowPatternMatches(rule.Name.substr(kAllowPrefix.size()), sender))
            return true;
        // Conditions that cannot be parsed drop only this rule's condition test; later rules still
        // count. One matching condition is enough, whatever else the rule asks for.
        auto conditions = filters::parseConditions(rule.Conditions);
        if (!conditions) continue;
        for (const auto& c : *conditions)
            if (c.Field == "from" && c.Operator == "equals" && text::toLower(c.Value) == lowSender) return true;
    }
    return false;
}

void applySpamOutcome(sql::Pool& db, std::string_view email, int64_t messageID, int score, bool isSpam) {
    // Without the verdict, a score of 49 changes nothing, 60 swaps the inbox link for the spam
    // label, and 80 archives as well. A true isSpam does all of it whatever the score.
    if (!isSpam && score < kSpamLabelThreshold) return;
    // Each step stands alone: a failure leaves the outcome partly applied, never undone.
    if (auto spam = store::GetLabelBySlug(db, email, "spam"); spam && spam->has_value())
        (void)store::InsertMessageLabel(db, email, messageID, (*spam)->ID);
    if (auto inbox = store::GetLabelBySlug(db, email, "inbox"); inbox && inbox->has_value())
        (void)store::RemoveMessageLabel(db, email, messageID, (*inbox)->ID);
    if (isSpam || score >= kSpamThreshold) (void)store::SetMessageArchived(db, email, messageID, true);
}

void scoreSpamDuringSync(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view mailbox,
                         std::string_view sender, std::string_view subject, const imap::FetchedMessage* msg) {
    auto rules = store::GetFilters(db, email);
    // A failed read passes an empty rule list, so the message is still scored and nobody is
    // exempt.
    scoreSpamDuringSync(db, email, messageID, mailbox, sender, subject, msg,
                        rules ? std::span<const store::Filter>(*rules) : std::span<const store::Filter>());
}

SpamResult scoreFetched(std::string_view email, std::string_view mailbox, std::string_view sender,
                        std::string_view subject, const imap::FetchedMessage* msg) {
    // Static, so a null message can lend an empty flag list by reference.
    static const std::vector<std::string> kNoFlags;
    return ScoreSpam(outcomeEnvelopeHeaders(msg), sender, subject, IsJunkFolder(mailbox),
                     msg != nullptr ? msg->flags : kNoFlags, ownDomain(email));
}

void scoreSpamDuringSync(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view mailbox,
                         std::string_view sender, std::string_view subject, const imap::FetchedMessage* msg,
                         std::span<const store::Filter> rules, const SpamResult* verdict) {
    // An exempt sender gets a stored score of 0 with the reason, and the return skips
    // applySpamOutcome, so labels stay as they are.
    if (senderAllowedByRules(rules, sender)) {
        (void)store::UpsertSpamScore(db, email, messageID, 0, false, {std::string(kAllowExemptReason)}, false);
        return;
    }
    const bool inJunk = IsJunkFolder(mailbox);
    // A ready verdict is used as it is, and then msg is not read.
    const SpamResult r = verdict ? *verdict : scoreFetched(email, mailbox, sender, subject, msg);
    // A failed write is only logged here and the outcome is still applied, whereas rescoring stops
    // at that point.
    if (Status st = store::UpsertSpamScore(db, email, messageID, r.score, r.isSpam, r.reasons, inJunk); !st)
        log::printf("[sync] {}: upsertSpamScore error: {}", email, st.error().message);
    applySpamOutcome(db, email, messageID, r.score, r.isSpam);
}

void rescoreSpamFromRawHeaders(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view mailbox,
                               std::string_view sender, std::string_view subject, std::string_view rawHeaders) {
    // A user's report outranks the scorer; a failed check counts as no report.
    if (auto [classified, st] = store::HasUserClassification(db, email, messageID); st.ok() && classified) return;
    if (senderAllowedByFilter(db, email, sender)) return;
    const bool inJunk = IsJunkFolder(mailbox);
    // No flags are passed, so this score rests on the headers, sender, subject and folder alone.
    const SpamResult r = ScoreSpam(ParseHeadersFromRaw(rawHeaders), sender, subject, inJunk, {}, ownDomain(email));
    if (Status st = store::UpsertSpamScore(db, email, messageID, r.score, r.isSpam, r.reasons, inJunk); !st) {
        log::printf("[sync] {}: rescoreSpamFromRawHeaders upsert error: {}", email, st.error().message);
        return;
    }
    applySpamOutcome(db, email, messageID, r.score, r.isSpam);
}

}  // namespace qv::mail::spam
