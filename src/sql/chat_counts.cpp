#include "sql/chat_counts.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "sql/chat_counts_fill.hpp"
#include "sql/kept_by_triggers.hpp"
#include "sql/migrations.hpp"
#include "sql/pool.hpp"
#include "util/log.hpp"

namespace qv::sql {

namespace {

bool chatOnSQLite(const Pool& pool) { return pool.dialect() == sql::Dialect::SQLite; }

constexpr std::string_view kChatRow = "chat_unread_counts";

std::vector<std::string> chatCreateSteps(const Pool& pool) {
    if (chatOnSQLite(pool))
        return {
            "CREATE TABLE IF NOT EXISTS chat_unread_counts (\n"
            "    email TEXT NOT NULL,\n"
            "    conversation_id INTEGER NOT NULL,\n"
            "    unread INTEGER NOT NULL DEFAULT 0,\n"
            "    PRIMARY KEY (email, conversation_id)\n"
            ")",
            "CREATE INDEX IF NOT EXISTS idx_chat_unread_conv ON chat_unread_counts (conversation_id)"};
    return {
        "CREATE TABLE IF NOT EXISTS chat_unread_counts (\n"
        "    email VARCHAR(255) NOT NULL,\n"
        "    conversation_id BIGINT NOT NULL,\n"
        "    unread BIGINT NOT NULL DEFAULT 0,\n"
        "    PRIMARY KEY (email, conversation_id),\n"
        "    KEY idx_chat_unread_conv (conversation_id)\n"
        ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci"};
}

// The unread messages of conversation `conv` for `email` above `mark`, as a scalar subquery. On
// MariaDB the three must be constants at run time (trigger fields or local variables): a
// column of an outer row would leave the mark out of the index range and read the whole
// conversation.
std::string chatUnreadAbove(std::string_view conv, std::string_view email, std::string_view mark) {
    const ChatUnreadRule rule = chatUnreadRule(email);
    return fmt::format("(SELECT COUNT(*) FROM chat_messages m {}WHERE m.conversation_id = {} AND m.id > {} AND {})",
                       rule.join, conv, mark, rule.test);
}

// One message row `r` (NEW or OLD) added to (sign "+") or taken from ("-") every participant of
// its conversation it is unread for.
std::string chatMessageChange(std::string_view r, std::string_view sign) {
    return fmt::format(
        "UPDATE chat_unread_counts SET unread = unread {1} 1 WHERE conversation_id = {0}.conversation_id "
        "AND email <> {0}.sender_email "
        "AND {0}.id > (SELECT p.last_read_msg_id FROM chat_participants p "
        "WHERE p.conversation_id = {2}.conversation_id AND p.email = {2}.email) "
        "AND ({0}.thread_root_id IS NULL OR {0}.id > COALESCE((SELECT t.last_read_msg_id FROM chat_thread_reads t "
        "WHERE t.root_id = {0}.thread_root_id AND t.email = {2}.email), 0))",
        r, sign, kChatRow);
}

// Participant row `r` counted afresh.
std::string chatMemberSet(std::string_view r) {
    return fmt::format(
        "REPLACE INTO chat_unread_counts (email, conversation_id, unread) VALUES ({0}.email, "
        "{0}.conversation_id, {1})",
        r,
        chatUnreadAbove(std::string(r) + ".conversation_id", std::string(r) + ".email",
                        std::string(r) + ".last_read_msg_id"));
}

std::string chatMemberDrop(std::string_view r) {
    return fmt::format(
        "DELETE FROM chat_unread_counts WHERE email = {0}.email AND conversation_id = {0}.conversation_id", r);
}

// The participant of thread mark `r` counted afresh in the root's conversation. SQLite reads the
// row's own columns inside the count; MariaDB needs them as local variables first (above).
std::string chatThreadRecountSQLite(std::string_view r, std::string_view onlyWhen = "") {
    const std::string mark = fmt::format(
        "(SELECT p.last_read_msg_id FROM chat_participants p WHERE "
        "p.conversation_id = {0}.conversation_id AND p.email = {0}.email)",
        kChatRow);
    return fmt::format(
        "UPDATE chat_unread_counts SET unread = {} WHERE email = {}.email AND conversation_id = "
        "(SELECT conversation_id FROM chat_messages WHERE id = {}.root_id){}",
        chatUnreadAbove(std::string(kChatRow) + ".conversation_id", std::string(kChatRow) + ".email", mark), r, r,
        onlyWhen);
}

std::string chatThreadRecountMariaDB(std::string_view r) {
    return fmt::format(
        "BEGIN DECLARE vc BIGINT; DECLARE vm BIGINT; "
        "SET vc = (SELECT conversation_id FROM chat_messages WHERE id = {0}.root_id); "
        "SET vm = (SELECT last_read_msg_id FROM chat_participants WHERE conversation_id = vc AND email = {0}.email); "
        "IF vm IS NOT NULL THEN UPDATE chat_unread_counts SET unread = {1} "
        "WHERE email = {0}.email AND conversation_id = vc; END IF; END",
        r, chatUnreadAbove("vc", std::string(r) + ".email", "vm"));
}

using Columns = std::vector<std::string_view>;

// Each column written into `pattern` ({0} is the column), joined by `sep`.
std::string eachColumn(const Columns& columns, std::string_view pattern, std::string_view sep) {
    std::string out;
    for (std::string_view c : columns) {
        if (!out.empty()) out += sep;
        out += fmt::format(fmt::runtime(pattern), c);
    }
    return out;
}

// MariaDB has no column lists nor WHEN on triggers: its update triggers test what changed.
std::string ifAnyChanged(const Columns& columns, std::string_view then) {
    return fmt::format("IF NOT ({}) THEN {} END IF", eachColumn(columns, "NEW.{0} <=> OLD.{0}", " AND "), then);
}

std::vector<StoreTrigger> chatTriggers(const Pool& pool) {
    const bool sqlite = chatOnSQLite(pool);
    // An update trigger on `table` whose body runs only when one of `columns` changed.
    auto onChange = [&](std::string_view name, std::string_view table, const Columns& columns,
                        const std::vector<std::string>& body) {
        if (sqlite)
            return storeTrigger(name, fmt::format("AFTER UPDATE OF {} ON {}", eachColumn(columns, "{0}", ", "), table),
                                body, "WHEN " + eachColumn(columns, "NEW.{0} IS NOT OLD.{0}", " OR ") + " ");
        std::string then;
        for (const std::string& s : body) then += s + "; ";
        return storeTrigger(name, fmt::format("AFTER UPDATE ON {}", table), {ifAnyChanged(columns, then)});
    };
    auto threadRecount = [&](std::string_view r) {
        return sqlite ? chatThreadRecountSQLite(r) : chatThreadRecountMariaDB(r);
    };
    // A thread mark moved to another root or address recounts the one it left as well.
    const Columns threadKey = {"root_id", "email"};
    const std::string threadLeft =
        sqlite
            ? chatThreadRecountSQLite("OLD", " AND (" + eachColumn(threadKey, "NEW.{0} IS NOT OLD.{0}", " OR ") + ")")
            : ifAnyChanged(threadKey, chatThreadRecountMariaDB("OLD") + ";");
    return {
        storeTrigger("chat_unread_msg_insert", "AFTER INSERT ON chat_messages", {chatMessageChange("NEW", "+")}),
        storeTrigger("chat_unread_msg_delete", "AFTER DELETE ON chat_messages", {chatMessageChange("OLD", "-")}),
        // On MariaDB every edit of a message fires this: most change none of the four.
        onChange("chat_unread_msg_update", "chat_messages", {"id", "conversation_id", "sender_email", "thread_root_id"},
                 {chatMessageChange("OLD", "-"), chatMessageChange("NEW", "+")}),
        storeTrigger("chat_unread_member_insert", "AFTER INSERT ON chat_participants", {chatMemberSet("NEW")}),
        storeTrigger("chat_unread_member_delete", "AFTER DELETE ON chat_participants", {chatMemberDrop("OLD")}),
        onChange("chat_unread_member_update", "chat_participants", {"conversation_id", "email", "last_read_msg_id"},
                 {chatMemberDrop("OLD"), chatMemberSet("NEW")}),
        storeTrigger("chat_unread_thread_insert", "AFTER INSERT ON chat_thread_reads", {threadRecount("NEW")}),
        storeTrigger("chat_unread_thread_delete", "AFTER DELETE ON chat_thread_reads", {threadRecount("OLD")}),
        onChange("chat_unread_thread_update", "chat_thread_reads", {"root_id", "email", "last_read_msg_id"},
                 {threadLeft, threadRecount("NEW")}),
    };
}

}  // namespace

ChatUnreadRule chatUnreadRule(std::string_view email) {
    return {fmt::format("LEFT JOIN chat_thread_reads t ON t.root_id = m.thread_root_id AND t.email = {} ", email),
            fmt::format("m.sender_email <> {} AND (m.thread_root_id IS NULL OR m.id > COALESCE(t.last_read_msg_id, 0))",
                        email)};
}

std::string chatCountsRecount() {
    return "SELECT p.email, p.conversation_id, " +
           chatUnreadAbove("p.conversation_id", "p.email", "p.last_read_msg_id") + " FROM chat_participants p";
}

bool chatCountsKept(Pool& pool) { return migrationRecorded(pool, kChatCountsMigration); }

Status ensureChatCounts(Pool& pool) {
    if (chatCountsKept(pool)) return Status::Ok();
    Status st =
        installKept(pool, kChatCountsMigration, chatCreateSteps(pool), chatTriggers(pool), detail::fillChatCounts);
    // Quiet when it works: the start logs only its own completion lines.
    if (!st) log::printf("[db] Chat unread counts not kept (non-fatal, counts are queried): {}", st.error().message);
    return st;
}

KeptSpec chatCountsSpec(const Pool& pool) {
    return {kChatCountsMigration, chatCreateSteps(pool), chatTriggers(pool), detail::fillChatCounts};
}

Status dropChatCounts(Pool& pool) { return dropKept(pool, kChatCountsMigration, chatTriggers(pool)); }

}  // namespace qv::sql
