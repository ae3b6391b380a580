#include "web/mail/first_sync.hpp"

#include <algorithm>

#include "mail/sync/progress.hpp"
#include "store/mail/sync_state.hpp"

namespace qv::web {

std::optional<FirstSyncShown> firstSyncOf(sql::Pool& db, const SyncWatch& watch, std::string_view email) {
    auto run = watch.progress ? watch.progress->Snapshot(email) : std::nullopt;
    const bool counting = run && run->Active;
    if (!counting && !(watch.running && watch.running(email))) return std::nullopt;
    auto inbox = store::GetSyncStateForMailbox(db, email, "INBOX");
    // A store that cannot say leaves the ordinary empty state.
    if (!inbox) return std::nullopt;
    if (*inbox && !(*inbox)->LowestUnsyncedUID) return std::nullopt;
    FirstSyncShown out;
    if (!counting) return out;
    out.synced = run->SyncedMessages;
    out.total = run->TotalMessages;
    if (out.total > 0) out.pct = std::clamp<int64_t>(out.synced * 100 / out.total, 0, 99);
    return out;
}

tmpl::Value firstSyncField(sql::Pool& db, const SyncWatch& watch, std::string_view email, std::string_view label,
                           std::string_view query, bool listEmpty) {
    if (!listEmpty || !query.empty() || label != "inbox") return tmpl::Value();
    auto shown = firstSyncOf(db, watch, email);
    if (!shown) return tmpl::Value();
    return tmpl::Value::record({{"Synced", shown->synced}, {"Total", shown->total}, {"Pct", shown->pct}});
}

}  // namespace qv::web
