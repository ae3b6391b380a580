// In-memory progress of each account's latest full synchronisation, for the administration
// console and for the new-mail check that waits while one runs. Nothing is persisted; records
// are replaced by the next Start, never removed. The application keeps one tracker (app::Env)
// and hands it to every full synchronisation and to the live mail features.
//
// Thread-safe: writers take the write lock, Snapshot/IsActive the read lock, each only for
// its own map step. A Snapshot is a full copy, unaffected by later updates.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::mail::sync {

struct MailboxSnapshot {
    std::string Mailbox;
    int64_t Total = 0;
    int64_t Synced = 0;
    std::string Phase;
    std::string LastError;
};

struct UserProgressSnapshot {
    std::string Email;
    bool Active = false;
    std::string Phase;
    Time StartedAt = zeroTime();
    Time FinishedAt = zeroTime();
    double DurationSec = 0;
    std::string LastError;
    // nullopt: the account has no mailbox yet (JSON null).
    std::optional<std::vector<MailboxSnapshot>> Mailboxes;
    int64_t TotalMessages = 0;
    int64_t SyncedMessages = 0;
    double Pct = 0;
};

// The console's JSON: keys in declared order, empty lastError left out, times in RFC 3339
// with the server's zone offset (the zero time as "0001-01-01T00:00:00Z").
nlohmann::ordered_json toJSON(const MailboxSnapshot& m);
nlohmann::ordered_json toJSON(const UserProgressSnapshot& s);

class ProgressTracker {
public:
    // The clock stamps the runs' start and end; it must outlive the tracker.
    explicit ProgressTracker(const Clock& clock);

    void Start(std::string_view email);
    // err: none for success ("done"), else "error" with its text.
    void Finish(std::string_view email, const std::optional<Error>& err);
    void AddMailbox(std::string_view email, std::string_view mailbox, int64_t total);
    void SetSyncedToTotal(std::string_view email, std::string_view mailbox);
    void Inc(std::string_view email, std::string_view mailbox);
    void SetPhase(std::string_view email, std::string_view mailbox, std::string_view phase);
    void SetUserPhase(std::string_view email, std::string_view phase);
    void MailboxError(std::string_view email, std::string_view mailbox, const Error& err);

    std::optional<UserProgressSnapshot> Snapshot(std::string_view email) const;
    bool IsActive(std::string_view email) const;

private:
    struct mailboxProgress {
        std::string Mailbox;
        int64_t Total = 0;
        int64_t Synced = 0;
        std::string Phase;
        std::string LastError;
    };
    struct userProgress {
        bool Active = false;
        std::string Phase;
        Time StartedAt = zeroTime();
        Time FinishedAt = zeroTime();
        std::string LastError;
        std::unordered_map<std::string, mailboxProgress> Mailboxes;
        std::vector<std::string> Order;
    };

    userProgress* findUser(std::string_view email);
    mailboxProgress* findMailbox(std::string_view email, std::string_view mailbox);

    const Clock& clock_;
    mutable std::shared_mutex usersMu_;  // guards users_
    std::unordered_map<std::string, userProgress> users_;
};

}  // namespace qv::mail::sync
