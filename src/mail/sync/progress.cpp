/*
 * Keeps one record per account in a map behind a shared mutex and turns it into snapshots and
 * JSON. Start puts a new record in place of the account's old one. The later updates look that
 * record up and do nothing when it, or the mailbox within it, is absent, so a mailbox's counts and
 * phases only register after AddMailbox. Snapshot copies the record under the read lock and
 * derives the totals, duration and percentage, which are not stored. toJSON then works on that
 * copy and needs no lock.
 */
#include "mail/sync/progress.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

namespace qv::mail::sync {

namespace {

// The zone is looked up once, on the first call, and kept for the life of the process; a failed
// lookup is remembered as null too.
const date::time_zone* progressServerZone() {
    static const date::time_zone* zone = []() -> const date::time_zone* {
        try {
            return date::current_zone();
        } catch (const std::exception&) {
            return nullptr;  // no zone database: UTC
        }
    }();
    return zone;
}

// RFC 3339 in the server's zone, fraction without trailing zeros; "Z" for a zero offset.
std::string progressFormatTime(Time t) {
    if (isZero(t)) return "0001-01-01T00:00:00Z";
    std::chrono::seconds offset{0};
    if (const date::time_zone* z = progressServerZone()) {
        try {
            // The offset is the one in force at t itself, so a summer and a winter time can get
            // different offsets from the same zone.
            offset = z->get_info(std::chrono::floor<std::chrono::seconds>(t)).offset;
        } catch (const std::exception&) {
            offset = std::chrono::seconds{0};
        }
    }
    // The shifted time carries the local wall clock's digits: 23:30 UTC at +02:00 becomes 01:30 on
    // the next day. Flooring, unlike truncation, also finds the right day for times before 1970.
    const auto local = t + offset;
    const auto day = std::chrono::floor<date::days>(local);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<std::chrono::microseconds> tod{local - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
    if (int64_t us = tod.subseconds().count(); us != 0) {
        // Padding to six digits keeps the leading zeros that give the fraction its value: 5000
        // microseconds become "005000" and then ".005".
        std::string frac = fmt::format("{:06}", us);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    if (offset.count() == 0) return out + "Z";
    const int64_t secs = offset.count();
    // The sign is taken off before dividing, so the hours and minutes come out positive: -12600
    // seconds give 210 minutes and "-03:30".
    const int64_t mins = (secs < 0 ? -secs : secs) / 60;
    return out + fmt::format("{}{:02}:{:02}", secs < 0 ? '-' : '+', mins / 60, mins % 60);
}

}  // namespace

nlohmann::ordered_json toJSON(const MailboxSnapshot& m) {
    nlohmann::ordered_json j;
    j["mailbox"] = m.Mailbox;
    j["total"] = m.Total;
    j["synced"] = m.Synced;
    j["phase"] = m.Phase;
    if (!m.LastError.empty()) j["lastError"] = m.LastError;
    return j;
}

nlohmann::ordered_json toJSON(const UserProgressSnapshot& s) {
    nlohmann::ordered_json j;
    j["email"] = s.Email;
    j["active"] = s.Active;
    j["phase"] = s.Phase;
    j["startedAt"] = progressFormatTime(s.StartedAt);
    j["finishedAt"] = progressFormatTime(s.FinishedAt);
    j["durationSec"] = s.DurationSec;
    if (!s.LastError.empty()) j["lastError"] = s.LastError;
    if (s.Mailboxes) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& m : *s.Mailboxes) list.push_back(toJSON(m));
        j["mailboxes"] = std::move(list);
    } else {
        j["mailboxes"] = nullptr;
    }
    j["totalMessages"] = s.TotalMessages;
    j["syncedMessages"] = s.SyncedMessages;
    j["pct"] = s.Pct;
    return j;
}

ProgressTracker::ProgressTracker(const Clock& clock) : clock_(clock) {}

// The caller must hold usersMu_ and use the returned pointer only under it, since Start assigns
// over the record it points to.
ProgressTracker::userProgress* ProgressTracker::findUser(std::string_view email) {
    auto it = users_.find(std::string(email));
    return it == users_.end() ? nullptr : &it->second;
}

ProgressTracker::mailboxProgress* ProgressTracker::findMailbox(std::string_view email, std::string_view mailbox) {
    userProgress* u = findUser(email);
    if (!u) return nullptr;
    auto it = u->Mailboxes.find(std::string(mailbox));
    return it == u->Mailboxes.end() ? nullptr : &it->second;
}

// Replacing the whole record drops the previous run's mailboxes, error and finish time. The zero
// finish time is what makes Snapshot measure the duration up to now.
void ProgressTracker::Start(std::string_view email) {
    userProgress fresh;
    fresh.Active = true;
    fresh.Phase = "discovery";
    fresh.StartedAt = clock_.now();
    std::unique_lock lk(usersMu_);
    users_[std::string(email)] = std::move(fresh);
}

// Closes the account's record only; its mailboxes keep whatever phase and counts they had.
void ProgressTracker::Finish(std::string_view email, const std::optional<Error>& err) {
    const Time now = clock_.now();
    std::unique_lock lk(usersMu_);
    userProgress* u = findUser(email);
    if (!u) return;
    u->Active = false;
    u->FinishedAt = now;
    if (err) {
        u->Phase = "error";
        u->LastError = err->message;
    } else {
        u->Phase = "done";
    }
}

void ProgressTracker::AddMailbox(std::string_view email, std::string_view mailbox, int64_t total) {
    std::unique_lock lk(usersMu_);
    userProgress* u = findUser(email);
    if (!u) return;
    std::string name(mailbox);
    // Order holds each name once, in order of first addition, so Snapshot counts no mailbox twice.
    // Adding a known mailbox again resets its count, phase and error but keeps its place.
    if (!u->Mailboxes.contains(name)) u->Order.push_back(name);
    u->Mailboxes[name] = mailboxProgress{name, total, 0, "pending", {}};
}

void ProgressTracker::SetSyncedToTotal(std::string_view email, std::string_view mailbox) {
    std::unique_lock lk(usersMu_);
    if (mailboxProgress* m = findMailbox(email, mailbox)) m->Synced = m->Total;
}

// The count is not capped at the total, so it can pass it when more messages are handled than
// AddMailbox announced.
void ProgressTracker::Inc(std::string_view email, std::string_view mailbox) {
    std::unique_lock lk(usersMu_);
    if (mailboxProgress* m = findMailbox(email, mailbox)) ++m->Synced;
}

void ProgressTracker::SetPhase(std::string_view email, std::string_view mailbox, std::string_view phase) {
    std::unique_lock lk(usersMu_);
    if (mailboxProgress* m = findMailbox(email, mailbox)) m->Phase = phase;
}

void ProgressTracker::SetUserPhase(std::string_view email, std::string_view phase) {
    std::unique_lock lk(usersMu_);
    if (userProgress* u = findUser(email)) u->Phase = phase;
}

// Leaves the account's own phase and error alone. A later SetPhase replaces the mailbox's "error"
// phase, but the error text stays until AddMailbox or Start resets the record.
void ProgressTracker::MailboxError(std::string_view email, std::string_view mailbox, const Error& err) {
    std::unique_lock lk(usersMu_);
    if (mailboxProgress* m = findMailbox(email, mailbox)) {
        m->Phase = "error";
        m->LastError = err.message;
    }
}

std::optional<UserProgressSnapshot> ProgressTracker::Snapshot(std::string_view email) const {
    const Time now = clock_.now();
    std::shared_lock lk(usersMu_);
    auto it = users_.find(std::string(email));
    if (it == users_.end()) return std::nullopt;
    const userProgress& u = it->second;
    UserProgressSnapshot s;
    s.Email = std::string(email);
    s.Active = u.Active;
    s.Phase = u.Phase;
    s.StartedAt = u.StartedAt;
    s.FinishedAt = u.FinishedAt;
    // A running synchronisation is timed up to now, a finished one up to its end, so its duration
    // stops growing.
    const Time end = isZero(u.FinishedAt) ? now : u.FinishedAt;
    s.DurationSec = std::chrono::duration<double>(end - u.StartedAt).count();
    s.LastError = u.LastError;
    // With no mailbox added, the list stays nullopt and the totals stay 0.
    if (!u.Order.empty()) {
        s.Mailboxes.emplace();
        s.Mailboxes->reserve(u.Order.size());
        for (const auto& name : u.Order) {
            auto m = u.Mailboxes.find(name);
            if (m == u.Mailboxes.end()) continue;
            const mailboxProgress& p = m->second;
            s.Mailboxes->push_back(MailboxSnapshot{p.Mailbox, p.Total, p.Synced, p.Phase, p.LastError});
            s.TotalMessages += p.Total;
            s.SyncedMessages += p.Synced;
        }
    }
    // Without messages the percentage stays 0, which also avoids dividing by zero.
    if (s.TotalMessages > 0) {
        s.Pct = static_cast<double>(s.SyncedMessages) / static_cast<double>(s.TotalMessages) * 100.0;
        // The cap applies only once the run is over: 205 of 200 messages read as 102.5 while
        // active and as 100 afterwards.
        if (!s.Active && s.Pct > 100) s.Pct = 100;
    }
    return s;
}

bool ProgressTracker::IsActive(std::string_view email) const {
    std::shared_lock lk(usersMu_);
    auto it = users_.find(std::string(email));
    return it != users_.end() && it->second.Active;
}

}  // namespace qv::mail::sync
