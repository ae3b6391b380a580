#include "sql/new_messages_upkeep.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "sql/batch.hpp"
#include "sql/link_order.hpp"
#include "sql/mail_counts.hpp"
#include "sql/pool.hpp"
#include "sql/search_index.hpp"
#include "sql/sqlite_trigger_switch.hpp"

namespace qv::sql {

namespace {

// The triggers finish() redoes (sql/mail_counts.cpp, sql/link_order.cpp, sql/search_index.cpp),
// by their names' beginnings.
constexpr std::string_view kRedone[] = {"label_counts_", "link_order_", "messages_fts_"};

// The tables a new message's ingest writes.
constexpr std::string_view kIngestTables[] = {"messages",          "message_flags", "message_labels",
                                              "message_mailboxes", "spam_scores",   "labels"};

// Whether every trigger on those tables is one finish() redoes: a trigger it does not know (an
// administrator's, a later version's) keeps the batch on the triggers.
bool onlyRedoneTriggers(Pool& pool) {
    auto rows = pool.query("SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger'");
    if (!rows) return false;
    bool known = true;
    while (rows->next()) {
        const std::string name = rows->text(0).value_or(""), table = rows->text(1).value_or("");
        const bool ingestTable =
            std::find(std::begin(kIngestTables), std::end(kIngestTables), table) != std::end(kIngestTables);
        const bool redone = std::any_of(std::begin(kRedone), std::end(kRedone),
                                        [&](std::string_view p) { return name.starts_with(p); });
        if (ingestTable && !redone) known = false;
    }
    return known && rows->status().ok();
}

Status switchTriggers(Pool& pool, bool on) {
    auto r = pool.exec(std::string("SELECT ") + sqlitedb::kStoreTriggersFunction + (on ? "(1)" : "(0)"));
    if (!r) return r.error();
    return Status::Ok();
}

}  // namespace

NewMessagesUpkeep NewMessagesUpkeep::pause(Pool& pool) {
    NewMessagesUpkeep u;
    const detail::BatchFrame* batch = detail::batchFrameFor(pool);
    if (pool.dialect() != sql::Dialect::SQLite || batch == nullptr || !batch->transaction || !onlyRedoneTriggers(pool))
        return u;
    auto top = pool.queryRow("SELECT COALESCE(MAX(id), 0) FROM messages");
    if (!top) return u;
    auto mark = top->int64(0);
    if (!mark) return u;
    u.mark_ = *mark;
    u.counts_ = mailCountsKept(pool);
    u.order_ = linkOrderKept(pool);
    u.search_ = hasSearchIndex(pool);
    if (!switchTriggers(pool, false)) return NewMessagesUpkeep();
    u.pool_ = &pool;
    return u;
}

Status NewMessagesUpkeep::finish() {
    if (!pool_) return Status::Ok();
    Pool& pool = *pool_;
    pool_ = nullptr;
    Status st = Status::Ok();
    if (counts_) st = countLinksOfMessagesAfter(pool, mark_);
    if (st && order_) st = orderLinksOfMessagesAfter(pool, mark_);
    if (st && search_) st = notePendingMessagesAfter(pool, mark_);
    // On: the rest of the batch, or its rollback, needs them either way.
    Status on = switchTriggers(pool, true);
    if (!st) return st;
    return on;
}

}  // namespace qv::sql
