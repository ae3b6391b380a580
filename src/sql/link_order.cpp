#include "sql/link_order.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "sql/kept_by_triggers.hpp"
#include "sql/migrations.hpp"
#include "sql/pool.hpp"
#include "sql/schema.hpp"
#include "sql/tx.hpp"
#include "util/log.hpp"

namespace qv::sql {

std::string linkMessageTime(std::string_view messageID) {
    return fmt::format("(SELECT COALESCE(m.internal_date, m.date) FROM messages m WHERE m.id = {})", messageID);
}

namespace {

bool linkOrderOnSQLite(const Pool& pool) { return pool.dialect() == sql::Dialect::SQLite; }

std::vector<StoreTrigger> linkOrderTriggers(const Pool& pool) {
    // The time of a link whose message is the new row's.
    const std::string newLinkTime = linkMessageTime("NEW.message_id");
    if (linkOrderOnSQLite(pool)) {
        // SQLite cannot set NEW: the new link is given its time right after it went in, unless its
        // writer gave it already (the sync does, and so does not write every link twice). The
        // label counts' own update trigger watches other columns, so it does not fire here.
        const std::string setLink = fmt::format(
            "WHEN NEW.sort_time IS NOT {0} BEGIN UPDATE message_labels SET sort_time = {0} WHERE id = "
            "NEW.id; END",
            newLinkTime);
        return {
            {"link_order_insert",
             "CREATE TRIGGER link_order_insert AFTER INSERT ON message_labels FOR EACH ROW " + setLink},
            {"link_order_relink",
             "CREATE TRIGGER link_order_relink AFTER UPDATE OF message_id ON message_labels FOR EACH ROW " + setLink},
            {"link_order_message",
             "CREATE TRIGGER link_order_message AFTER UPDATE OF internal_date, date ON messages FOR EACH ROW "
             "WHEN OLD.internal_date IS NOT NEW.internal_date OR OLD.date IS NOT NEW.date BEGIN "
             "UPDATE message_labels SET sort_time = COALESCE(NEW.internal_date, NEW.date) WHERE message_id = NEW.id; END"},
        };
    }
    return {
        {"link_order_insert",
         fmt::format("CREATE TRIGGER link_order_insert BEFORE INSERT ON message_labels FOR EACH ROW "
                     "SET NEW.sort_time = {}",
                     newLinkTime)},
        {"link_order_relink",
         fmt::format("CREATE TRIGGER link_order_relink BEFORE UPDATE ON message_labels FOR EACH ROW "
                     "BEGIN IF NOT (NEW.message_id <=> OLD.message_id) THEN "
                     "SET NEW.sort_time = {}; END IF; END",
                     newLinkTime)},
        // Every update of a message fires this (MariaDB has no column list): most change no date.
        {"link_order_message",
         "CREATE TRIGGER link_order_message AFTER UPDATE ON messages FOR EACH ROW BEGIN "
         "IF NOT (NEW.internal_date <=> OLD.internal_date AND NEW.date <=> OLD.date) THEN "
         "UPDATE message_labels SET sort_time = COALESCE(NEW.internal_date, NEW.date) WHERE message_id = NEW.id; "
         "END IF; END"},
    };
}

// The column (when missing) and its index.
std::vector<std::string> linkOrderSteps(const Pool& pool, bool columnThere) {
    std::vector<std::string> steps;
    // MariaDB: TIMESTAMP as the messages' dates, NULL by default (no automatic update).
    if (!columnThere)
        steps.push_back(linkOrderOnSQLite(pool)
                            ? "ALTER TABLE message_labels ADD COLUMN sort_time DATETIME"
                            : "ALTER TABLE message_labels ADD COLUMN sort_time TIMESTAMP NULL DEFAULT NULL");
    steps.push_back(
        "CREATE INDEX IF NOT EXISTS idx_ml_email_label_sort ON message_labels "
        "(email, label_id, sort_time, message_id)");
    return steps;
}

// Every link's time, whatever was there before.
Status linkOrderFill(Tx& tx, const Pool& pool) {
    const char* update =
        linkOrderOnSQLite(pool)
            ? "UPDATE message_labels SET sort_time = (SELECT COALESCE(m.internal_date, m.date) FROM messages m "
              "WHERE m.id = message_labels.message_id)"
            : "UPDATE message_labels ml JOIN messages m ON m.id = ml.message_id "
              "SET ml.sort_time = COALESCE(m.internal_date, m.date)";
    if (auto r = tx.exec(update); !r) return r.error();
    return Status::Ok();
}

Status linkOrderCreate(Pool& pool) {
    auto column = hasColumn(pool, "message_labels", "sort_time");
    if (!column) return column.error();
    return installKept(pool, kLinkOrderMigration, linkOrderSteps(pool, *column), linkOrderTriggers(pool),
                       [&](Tx& tx) { return linkOrderFill(tx, pool); });
}

}  // namespace

bool linkOrderKept(Pool& pool) { return migrationRecorded(pool, kLinkOrderMigration); }

Status ensureLinkOrder(Pool& pool) {
    if (linkOrderKept(pool)) {
        // Kept by an earlier version's triggers: the times stay, the triggers are brought up to date.
        auto remade = refreshKeptTriggers(pool, linkOrderTriggers(pool));
        if (!remade) log::printf("[db] List order triggers not updated (non-fatal): {}", remade.error().message);
        return Status::Ok();
    }
    Status st = linkOrderCreate(pool);
    // Quiet when it works: the start logs only its own completion lines.
    if (!st)
        log::printf("[db] List order not kept on the links (non-fatal, lists read the messages): {}",
                    st.error().message);
    return st;
}

Status orderLinksOfMessagesAfter(Pool& pool, int64_t afterMessageID) {
    const std::string time = linkMessageTime("message_labels.message_id");
    auto r = pool.exec(
        fmt::format("UPDATE message_labels SET sort_time = {0} WHERE message_id > ? AND sort_time IS NOT {0}", time),
        afterMessageID);
    if (!r) return r.error();
    return Status::Ok();
}

Result<KeptSpec> linkOrderSpec(Pool& pool) {
    auto column = hasColumn(pool, "message_labels", "sort_time");
    if (!column) return column.error();
    return KeptSpec{kLinkOrderMigration, linkOrderSteps(pool, *column), linkOrderTriggers(pool),
                    [&pool](Tx& tx) { return linkOrderFill(tx, pool); }};
}

Status dropLinkOrder(Pool& pool) { return dropKept(pool, kLinkOrderMigration, linkOrderTriggers(pool)); }

}  // namespace qv::sql
