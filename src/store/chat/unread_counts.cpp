#include "store/chat/unread_counts.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "sql/chat_counts.hpp"
#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "sql/value.hpp"
#include "store/exec_status.hpp"

namespace qv::store::detail {

namespace {

// The rule on a message m above its conversation mark, with the user as `?`: the join, then
// the test (arguments: the user for each).
const sql::ChatUnreadRule& rule() {
    static const sql::ChatUnreadRule r = sql::chatUnreadRule("?");
    return r;
}

// The whole rule as one join (SQLite). Arguments: the user three times.
std::string joinedRule() {
    return "FROM chat_messages m JOIN chat_participants p ON p.conversation_id = m.conversation_id AND p.email = ? " +
           rule().join + "WHERE m.id > p.last_read_msg_id AND " + rule().test;
}

// Every row a branch reads is tested against its branch's ranges in turn, and every branch is
// planned on its own. On the benchmark population (293 conversations) 8 to 16 ranges a branch
// cost least; all of them in one branch took twice as long.
constexpr size_t kRangesPerBranch = 16;
// Conversations a statement, which keeps its text near 64 KiB.
constexpr size_t kRangesPerStatement = 1024;

Status addCounts(Result<sql::Rows> rows, std::map<int64_t, int64_t>& out) {
    if (!rows) return rows.error();
    return rows->each([&](const sql::Rows& r) {
        int64_t conv = 0, n = 0;
        if (Status s = r.scan(conv, n); !s) return s;
        out[conv] += n;
        return Status::Ok();
    });
}

// One statement of UNION ALL branches, each counting the index ranges above its marks.
Status countAboveMarks(sql::Pool& db, std::string_view email, std::span<const ChatReadMark> marks,
                       std::map<int64_t, int64_t>& out) {
    std::string q;
    std::vector<sql::Value> args;
    for (size_t pos = 0; pos < marks.size(); pos += kRangesPerBranch) {
        const auto branch = marks.subspan(pos, std::min(kRangesPerBranch, marks.size() - pos));
        if (!q.empty()) q += " UNION ALL ";
        q += "SELECT m.conversation_id, COUNT(*) FROM chat_messages m " + rule().join + "WHERE (";
        args.emplace_back(email);
        // The ids are written as numbers (integers from the store, no outside text): bound
        // instead, every row is tested against parameter items, a third slower on MariaDB.
        for (size_t i = 0; i < branch.size(); ++i) {
            q += i == 0 ? "(m.conversation_id = " : " OR (m.conversation_id = ";
            q += std::to_string(branch[i].conversationID) + " AND m.id > " + std::to_string(branch[i].lastRead) + ")";
        }
        q += ") AND " + rule().test + " GROUP BY m.conversation_id";
        args.emplace_back(email);
    }
    return addCounts(db.queryArgs(q, args), out);
}

// The user's member conversations and marks. Leaving out the ones read to the end would cost
// an index step each, about what their range costs in the count.
Result<std::vector<ChatReadMark>> memberMarks(sql::Pool& db, std::string_view email) {
    auto rows = db.query("SELECT conversation_id, last_read_msg_id FROM chat_participants WHERE email = ?", email);
    if (!rows) return rows.error();
    std::vector<ChatReadMark> out;
    Status st = rows->each([&](const sql::Rows& r) {
        ChatReadMark m;
        if (Status s = r.scan(m.conversationID, m.lastRead); !s) return s;
        out.push_back(m);
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

// Sorted by conversation, so each branch's ranges lie close together in the index.
Result<std::map<int64_t, int64_t>> countRanged(sql::Pool& db, std::string_view email,
                                               std::span<const ChatReadMark> marks) {
    std::vector<ChatReadMark> sorted(marks.begin(), marks.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const ChatReadMark& a, const ChatReadMark& b) { return a.conversationID < b.conversationID; });
    std::map<int64_t, int64_t> out;
    const std::span<const ChatReadMark> all(sorted);
    for (size_t pos = 0; pos < all.size(); pos += kRangesPerStatement) {
        const auto part = all.subspan(pos, std::min(kRangesPerStatement, all.size() - pos));
        if (Status st = countAboveMarks(db, email, part, out); !st) return st.error();
    }
    return out;
}

Result<std::map<int64_t, int64_t>> countJoined(sql::Pool& db, std::string_view email) {
    std::map<int64_t, int64_t> out;
    auto rows = db.query("SELECT m.conversation_id, COUNT(*) " + joinedRule() + " GROUP BY m.conversation_id", email,
                         email, email);
    if (Status st = addCounts(std::move(rows), out); !st) return st.error();
    return out;
}

// The kept rows (sql/chat_counts.hpp) of the user that say something.
Result<std::map<int64_t, int64_t>> keptByConversation(sql::Pool& db, std::string_view email) {
    std::map<int64_t, int64_t> out;
    auto rows =
        db.query("SELECT conversation_id, unread FROM chat_unread_counts WHERE email = ? AND unread > 0", email);
    if (Status st = addCounts(std::move(rows), out); !st) return st.error();
    return out;
}

// The kept total, asked together with whether the counts are kept: none when they are not.
Result<std::optional<int64_t>> keptTotal(sql::Pool& db, std::string_view email) {
    auto row = db.queryRow(
        "SELECT COUNT(*), (SELECT COALESCE(SUM(unread), 0) FROM chat_unread_counts WHERE email = ?) "
        "FROM schema_migrations WHERE name = ?",
        email, sql::kChatCountsMigration);
    if (!row) return row.error();
    int64_t kept = 0, total = 0;
    if (Status st = row->scan(kept, total); !st) return st.error();
    if (kept == 0) return std::optional<int64_t>();
    return std::optional<int64_t>(total);
}

}  // namespace

Result<std::map<int64_t, int64_t>> chatUnreadAbove(sql::Pool& db, std::string_view email,
                                                   std::span<const ChatReadMark> marks) {
    if (sql::chatCountsKept(db)) return keptByConversation(db, email);
    if (onSQLite(db)) return countJoined(db, email);
    return countRanged(db, email, marks);
}

Result<std::map<int64_t, int64_t>> chatUnreadByConversation(sql::Pool& db, std::string_view email) {
    if (sql::chatCountsKept(db)) return keptByConversation(db, email);
    if (onSQLite(db)) return countJoined(db, email);
    auto marks = memberMarks(db, email);
    if (!marks) return marks.error();
    return countRanged(db, email, *marks);
}

Result<int64_t> chatUnreadTotal(sql::Pool& db, std::string_view email) {
    if (auto kept = keptTotal(db, email); kept && *kept) return **kept;
    if (onSQLite(db)) {
        const sql::Value args[] = {email, email, email};
        return queryCount(db, "SELECT COUNT(*) " + joinedRule(), args);
    }
    auto counts = chatUnreadByConversation(db, email);
    if (!counts) return counts.error();
    int64_t total = 0;
    for (const auto& [conv, n] : *counts) total += n;
    return total;
}

}  // namespace qv::store::detail
