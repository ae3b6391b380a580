#include <chrono>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "mail/live/live.hpp"
#include "mail/sync/account_lock.hpp"
#include "mail/sync/progress.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/mail/mailbox_labels.hpp"
#include "store/mail/message_lists.hpp"
#include "store/mail/spam_verdicts.hpp"
#include "store/mail/sync_state.hpp"
#include "store/user_settings.hpp"
#include "util/log.hpp"
#include "util/task_group.hpp"

namespace qv::mail::live {

namespace {

constexpr size_t kMaxPerCheck = 200;
constexpr std::string_view kInbox = "INBOX";

// Phone pushes run beside the check, on the task group: the loop never waits for a push
// service. A refused push is dropped: a late notification is worth less than a free loop.
void runPush(const LiveEnv& env, std::string_view email, int64_t id, std::function<void()> push) {
    if (!env.tasks) return push();
    if (env.tasks->trySubmit([push = std::move(push)](std::stop_token) { push(); })) return;
    log::printf("[sync] {}: phone push for message {} dropped (background tasks {})", email, id,
                env.tasks->stopping() ? "stopping" : "full");
}

// Mail that the account's full synchronisation is mirroring is not new: a check racing it would
// announce (and notify) part of an old inbox. The check waits for it; a full sync always ends
// (it stops with the server), the cap only guards against a tracker left active. The session's
// stop (imap::Options::cancel) ends the wait too: a loop being stopped must not wait for a sync
// that is only stopped after it. False when the stop ended it.
bool waitForFullSync(const LiveEnv& env, std::string_view email, const imap::Session& c) {
    constexpr auto kCap = std::chrono::minutes(30);
    constexpr auto kRecheck = std::chrono::milliseconds(200);
    const imap::Cancel& stop = c.options().cancel;
    const auto until = std::chrono::steady_clock::now() + kCap;
    bool logged = false;
    while (env.progress->IsActive(email) && std::chrono::steady_clock::now() < until) {
        if (!logged) log::printf("[sync] {}: new-mail check waits for the running full sync", email);
        logged = true;
        if (!stop) std::this_thread::sleep_for(kRecheck);
        else if (stop->waitFor(kRecheck)) return false;
    }
    return !(stop && stop->fired());
}

nlohmann::json newMailPayload(sql::Pool& db, std::string_view email, int64_t id, const imap::FetchedMessage& m) {
    const imap::Envelope& env = m.envelope;
    nlohmann::json labels = nlohmann::json::array();
    if (auto list = store::GetMessageLabels(db, email, id))
        for (const auto& l : *list)
            labels.push_back({{"id", l.ID}, {"name", l.Name}, {"slug", l.Slug}, {"color", l.Color}});
    nlohmann::json spamScore = nullptr;
    bool isSpam = false;
    if (auto score = store::GetSpamScore(db, email, id); score && score->has_value()) {
        spamScore = (*score)->Score;
        isSpam = (*score)->IsSpam;
    }
    auto archived = store::IsMessageArchived(db, email, id);
    return {
        {"id", id},
        {"subject", env.subject},
        {"from", env.from.empty() ? std::string() : env.from.front().address()},
        {"fromName", env.from.empty() ? std::string() : env.from.front().name},
        {"email", std::string(email)},
        {"internalDate", formatRFC3339(truncateToSeconds(m.internalDate))},
        {"isRead", m.hasFlag("\\Seen")},
        {"isStarred", m.hasFlag("\\Flagged")},
        {"hasAttachments", false},
        {"labels", std::move(labels)},
        {"spamScore", std::move(spamScore)},
        {"isSpam", isSpam},
        {"isArchived", archived.ok() && *archived},
    };
}

void newMailPush(const LiveEnv& env, sql::Pool& db, std::string_view email, int64_t id, const imap::FetchedMessage& m,
                 const nlohmann::json& payload) {
    if (payload["isSpam"].get<bool>() || payload["isArchived"].get<bool>() || m.hasFlag("\\Seen")) return;
    if (!env.ops.notifyIOS && !env.ops.notifyAndroid) return;
    auto [enabled, st] = store::GetUserNotificationsEnabled(db, email);
    if (st.ok() && !enabled) return;  // a failed read counts as on
    const imap::Envelope& e = m.envelope;
    std::string body = e.subject.empty() ? std::string("(no subject)") : e.subject;
    std::string title = "New message";
    if (!e.from.empty()) title = !e.from.front().name.empty() ? e.from.front().name : e.from.front().address();
    for (const auto& send : {env.ops.notifyIOS, env.ops.notifyAndroid}) {
        if (!send) continue;
        runPush(env, email, id,
                [send, account = std::string(email), body, title, id] { send(account, body, title, id); });
    }
}

}  // namespace

Status checkNewMessages(const LiveEnv& env, std::string_view email, imap::Session& c,
                        const imap::SelectedMailbox& status) {
    if (!waitForFullSync(env, email, c)) return Error("stopped");
    const std::shared_ptr<sql::Pool> pool = env.db();
    sql::Pool& db = *pool;

    int64_t lastSeen = 0;
    auto state = store::GetSyncStateForMailbox(db, email, kInbox);
    if (state && state->has_value()) {
        lastSeen = (*state)->HighestUID;
        // The stored UIDs belong to another UIDVALIDITY: they name other messages now.
        const int64_t stored = (*state)->UIDValidity.value_or(0);
        if (stored != 0 && status.uidValidity != 0 && stored != status.uidValidity) {
            log::printf("[sync] {}: INBOX UID validity changed ({} -> {}), checking from UID 1", email, stored,
                        status.uidValidity);
            if (Status st = store::ResetMailboxUIDs(db, email, kInbox, status.uidValidity); !st)
                return st.error().wrap("reset sync_state");
            lastSeen = 0;
        }
    } else {
        auto fallback = store::GetLastSyncUID(db, email);
        lastSeen = fallback ? *fallback : 0;
    }
    if (lastSeen < 0) lastSeen = 0;

    const imap::Range range{static_cast<uint32_t>(lastSeen + 1), status.uidNext};
    auto found = c.uidSearch(range);
    if (!found) return found.error().wrap("uid search");
    if (found->empty()) return Status::Ok();
    log::printf("[sync] {}: found {} new messages (lastUID={}, uidNext={})", email, found->size(), lastSeen,
                status.uidNext);

    std::vector<uint32_t> kept(found->begin(),
                               found->begin() + static_cast<std::ptrdiff_t>(std::min(found->size(), kMaxPerCheck)));
    std::vector<imap::FetchedMessage> fetched;
    fetched.reserve(kept.size());
    // The header block too: the spam outcome at ingest then sees an upstream filter's verdict,
    // and mail it marks as spam is announced as spam (no notification, no push).
    if (Status st = c.uidFetch(kept, imap::kHeaderItems | imap::FetchHeader,
                               [&](imap::FetchedMessage&& m) { fetched.push_back(std::move(m)); });
        !st)
        return st.error().wrap("uid fetch");

    int64_t processed = 0;
    std::vector<int64_t> withheld;
    for (const auto& m : fetched) {
        if (!m.hasEnvelope) continue;
        Result<sync::IngestOutcome> outcome = sync::IngestOutcome{};
        {
            sync::AccountIngestLock lock(email);
            outcome = env.ops.ingest(email, kInbox, &m);
        }
        if (!outcome)
            log::printf("[sync] {}: checkNewMessages processMessageHeaders error uid={}: {}", email, m.uid,
                        outcome.error().message);
        ++processed;
        if (outcome && outcome->WithheldCopy > 0) withheld.push_back(outcome->WithheldCopy);
        if (!outcome || !outcome->New || outcome->ID <= 0) continue;
        const int64_t id = outcome->ID;
        nlohmann::json payload = newMailPayload(db, email, id, m);
        env.emit(email, "new_message", payload);
        newMailPush(env, db, email, id, m, payload);
        if (env.ops.fetchFull) env.ops.fetchFull(email, c, kInbox, m.uid, id);
    }

    followReturnedCopies(env, email, c, withheld);

    const int64_t last = kept.back();
    (void)store::UpdateUserSyncUID(db, email, last);
    (void)store::UpsertSyncState(db, email, kInbox, last, status.uidValidity);

    if (processed > 0) {
        env.emit(email, "labels_changed", {{"email", std::string(email)}});
        env.emit(email, "sync_progress", {{"new_count", processed}, {"email", std::string(email)}});
    }
    return Status::Ok();
}

}  // namespace qv::mail::live
