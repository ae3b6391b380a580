#include "store/chat/counted_writes.hpp"

#include <chrono>
#include <random>
#include <thread>

#include "sql/batch.hpp"
#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "sql/tx.hpp"

namespace qv::store::detail {

namespace {

// "Error 1213 (40001): Deadlock found …": the engine rolled the transaction back whole.
bool deadlockVictim(const Error& e) {
    return e.is(sql::kBusy) && std::string_view(e.message).starts_with("Error 1213 ");
}

Result<sql::ExecResult> lockedExec(sql::Pool& db, const ChatCountRows& rows, std::string_view query,
                                   std::span<const sql::Value> args) {
    return sql::withTx(db, [&](sql::Tx& tx) -> Result<sql::ExecResult> {
        // Only an order of locks: a store without the kept counts (no table) still writes.
        (void)tx.execArgs(rows.query, rows.args);
        return tx.execArgs(query, args);
    });
}

// Victims that retry at once meet each other again; a short, spread wait lets one finish first.
void waitBeforeRetry(int attempt) {
    thread_local std::minstd_rand spread{std::random_device{}()};
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + spread() % (4 * attempt)));
}

constexpr int kDeadlockAttempts = 6;

}  // namespace

ChatCountRows chatConversationCounts(int64_t conversationID) {
    return {"UPDATE chat_unread_counts SET unread = unread WHERE conversation_id = ?", {conversationID}};
}

ChatCountRows chatMemberCounts(int64_t conversationID, std::string_view email) {
    return {"UPDATE chat_unread_counts SET unread = unread WHERE email = ? AND conversation_id = ?",
            {email, conversationID}};
}

ChatCountRows chatAccountCounts(std::string_view email) {
    return {"UPDATE chat_unread_counts SET unread = unread WHERE email = ?", {email}};
}

ChatCountRows chatThreadMemberCounts(int64_t rootID, std::string_view email) {
    return {
        "UPDATE chat_unread_counts SET unread = unread WHERE email = ? AND conversation_id = "
        "(SELECT conversation_id FROM chat_messages WHERE id = ?)",
        {email, rootID}};
}

Result<sql::ExecResult> chatCountedExec(sql::Pool& db, const ChatCountRows& rows, std::string_view query,
                                        std::span<const sql::Value> args) {
    if (db.dialect() == sql::Dialect::SQLite) return db.execArgs(query, args);
    for (int attempt = 1;; ++attempt) {
        auto r = lockedExec(db, rows, query, args);
        if (r || attempt == kDeadlockAttempts || !deadlockVictim(r.error()) || sql::detail::batchFrameFor(db)) return r;
        waitBeforeRetry(attempt);
    }
}

}  // namespace qv::store::detail
