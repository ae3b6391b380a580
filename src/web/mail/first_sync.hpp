// An inbox listed while the account's first synchronisation still fills it: until the first
// pass over INBOX completes, an empty list means "not fetched yet", not "no mail".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "tmpl/value.hpp"

namespace qv::sql {
class Pool;
}
namespace qv::mail::sync {
class ProgressTracker;
}

namespace qv::web {

// Where an account's full synchronisation is seen: the runner that starts it (running from the
// moment sign-in asks for it) and the tracker that counts its messages (from the run's first
// step on). Either may be empty.
struct SyncWatch {
    std::function<bool(std::string_view email)> running;
    std::shared_ptr<const mail::sync::ProgressTracker> progress;
};

struct FirstSyncShown {
    int64_t synced = 0;  // messages stored so far, over every mailbox of the run
    int64_t total = 0;   // messages in the mailboxes the run has counted so far
    int64_t pct = 0;     // 0 to 99 while it runs
};

// The progress to show while a full synchronisation runs and INBOX has never been synchronised
// to the end (no state yet, or a first pass that stopped half-way); nullopt otherwise. A run
// asked for but not counting yet shows nothing counted.
std::optional<FirstSyncShown> firstSyncOf(sql::Pool& db, const SyncWatch& watch, std::string_view email);

// The list record's FirstSync: a record {Synced, Total, Pct} for an inbox list that is empty
// and unsearched while the first synchronisation runs, else null.
tmpl::Value firstSyncField(sql::Pool& db, const SyncWatch& watch, std::string_view email, std::string_view label,
                           std::string_view query, bool listEmpty);

}  // namespace qv::web
