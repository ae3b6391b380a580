/*
 * Keeps the rules that say whether two users may message each other directly, finds or opens their
 * shared conversation, and searches users and messages. Rule lookups by pair go through
 * orderedPair, so either order of the two addresses reaches the same row. Opening a conversation
 * relies on that row as its lock, so RecordChatDMPair has to run before EnsureChatDMConversation.
 * ChatDMAllowed just reads the row's status and changes nothing.
 */
#include "store/chat/dm_rules.hpp"

#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/chat/messages.hpp"
#include "store/exec_status.hpp"

namespace qv::store {

namespace {

// Compares bytes with no case folding, so callers must spell an address the same way each time:
// "bob", "al" gives (al, bob), but "Zed" sorts before "al". The result holds views into the
// arguments and must not outlive them.
std::pair<std::string_view, std::string_view> orderedPair(std::string_view a, std::string_view b) {
    return a <= b ? std::pair{a, b} : std::pair{b, a};
}

// LIKE's own characters taken literally ('!' is the escape on both engines).
std::string literalLike(std::string_view text) {
    // For "50%_a" this builds "%50!%!_a%": the outer percent signs match text on either side, the
    // inner ones are escaped. Empty text gives "%%", which matches every body that is not null.
    // The query must name '!' in its ESCAPE clause.
    std::string out = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '!') out += '!';
        out += c;
    }
    out += '%';
    return out;
}

// Swapping a and b changes nothing, since each address needs its own participant row. An empty
// optional means there is no such conversation, which is separate from a failed read. Should
// several match, the lowest id wins, so repeated calls agree.
Result<std::optional<int64_t>> findPairConversation(sql::Tx& tx, std::string_view a, std::string_view b) {
    // Two-person direct conversations of the pair; one with a bot added no longer counts.
    auto rows = tx.query(
        "SELECT c.id FROM chat_conversations c "
        "JOIN chat_participants pa ON pa.conversation_id = c.id AND pa.email = ? "
        "JOIN chat_participants pb ON pb.conversation_id = c.id AND pb.email = ? "
        "WHERE c.kind = 'dm' AND (SELECT COUNT(*) FROM chat_participants n WHERE n.conversation_id = c.id) = 2 "
        "ORDER BY c.id LIMIT 1",
        a, b);
    if (!rows) return rows.error();
    std::optional<int64_t> out;
    Status st = rows->each([&](const sql::Rows& r) {
        int64_t id = 0;
        if (Status s = r.scan(id); !s) return s;
        out = id;
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

}  // namespace

Status RecordChatDMPair(sql::Pool& db, std::string_view first, std::string_view second, std::string_view requester) {
    const auto [a, b] = orderedPair(first, second);
    // IGNORE turns a duplicate-key conflict into no insert, so an existing row keeps its
    // requested_by and its status.
    if (Status st = detail::execStatus(db.exec(
            "INSERT IGNORE INTO chat_dm_rules (user_a, user_b, kind, status, requested_by, decided_by, decided_at) "
            "VALUES (?, ?, 'internal', 'approved', ?, 'auto', NOW())",
            a, b, requester));
        !st)
        return st;
    // A row just inserted is already approved and does not match here. Both statements can be
    // repeated, so calling again after a failure between them completes the work.
    return detail::execStatus(
        db.exec("UPDATE chat_dm_rules SET status = 'approved', decided_by = 'auto', decided_at = NOW() "
                "WHERE user_a = ? AND user_b = ? AND kind = 'internal' AND status = 'requested'",
                a, b));
}

std::pair<bool, Status> ChatDMAllowed(sql::Pool& db, std::string_view x, std::string_view y) {
    const auto [a, b] = orderedPair(x, y);
    auto row =
        db.queryRow("SELECT status FROM chat_dm_rules WHERE user_a = ? AND user_b = ? AND kind = 'internal'", a, b);
    auto [found, err] = detail::foundRow(row);
    // A Status tests true on success, so this branch is the failed read. The error must be looked
    // at before the flag, which is true here as well.
    if (!err) return {true, err};
    // A pair with no rule row may talk; it takes an explicit revoked row to block it.
    if (!found) return {true, Status::Ok()};
    auto status = row->text(0);
    if (!status) return {true, Status(status.error())};
    return {*status != "revoked", Status::Ok()};
}

// The status text is written as given, so callers must pass one of the known words; ChatDMAllowed
// compares against exactly "revoked".
Status DecideChatDMRule(sql::Pool& db, int64_t ruleID, std::string_view status, std::string_view decidedBy) {
    return detail::execStatus(
        db.exec("UPDATE chat_dm_rules SET status = ?, decided_by = ?, decided_at = NOW() WHERE id = ?", status,
                decidedBy, ruleID));
}

Result<std::vector<ChatDMRule>> ListChatDMRules(sql::Pool& db, std::string_view status) {
    // The column order must match the scan below. Nullable columns that land in plain fields are
    // replaced by 0 or '', while decided_at stays null for its optional field.
    std::string q =
        "SELECT id, user_a, user_b, kind, COALESCE(fed_link_id, 0), status, requested_by, COALESCE(decided_by, ''), "
        "created_at, decided_at FROM chat_dm_rules ";
    std::vector<sql::Value> args;
    if (!status.empty()) {
        q += "WHERE status = ? ";
        args.emplace_back(status);
    }
    // The id settles the order of rules created in the same second.
    q += "ORDER BY created_at DESC, id DESC";
    auto rows = db.queryArgs(q, args);
    if (!rows) return rows.error();
    std::vector<ChatDMRule> out;
    Status st = rows->each([&](const sql::Rows& r) {
        ChatDMRule d;
        if (Status s = r.scan(d.ID, d.UserA, d.UserB, d.Kind, d.FedLinkID, d.Status, d.RequestedBy, d.DecidedBy,
                              d.CreatedAt, d.DecidedAt);
            !s)
            return s;
        out.push_back(std::move(d));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

Result<int64_t> EnsureChatDMConversation(sql::Pool& db, std::string_view requester, std::string_view other) {
    // Plain names: clang does not let a lambda capture structured bindings.
    const auto pair = orderedPair(requester, other);
    const auto& a = pair.first;
    const auto& b = pair.second;
    return sql::withTx(db, [&](sql::Tx& tx) -> Result<int64_t> {
        // The pair's rule row is the lock: the second of two first requests waits here and then
        // finds the first one's conversation.
        if (auto lock = tx.query(
                "SELECT id FROM chat_dm_rules WHERE user_a = ? AND user_b = ? AND kind = 'internal' FOR UPDATE", a, b);
            !lock)
            return lock.error();
        // The search has to come after the lock; searching first could miss a conversation that
        // another request is just creating.
        auto found = findPairConversation(tx, requester, other);
        if (!found) return found.error();
        if (*found) return **found;
        auto conv = tx.exec("INSERT INTO chat_conversations (kind, created_by) VALUES ('dm', ?)", requester);
        if (!conv) return conv.error();
        const int64_t id = conv->lastInsertId;
        // Both members go in with one statement, giving the exactly two participants that
        // findPairConversation looks for on the next call.
        auto members = tx.exec("INSERT INTO chat_participants (conversation_id, email) VALUES (?, ?), (?, ?)", id,
                               requester, id, other);
        if (!members) return members.error();
        return id;
    });
}

Result<std::vector<ChatUserEntry>> ListChatDMCandidates(sql::Pool& db, std::string_view own, std::string_view text,
                                                        int limit) {
    const std::string pattern = "%" + std::string(text) + "%";
    auto rows = db.query(
        "SELECT email, CASE WHEN display_name IS NULL OR display_name = '' THEN email ELSE display_name END "
        "FROM users WHERE email <> ? AND (email LIKE ? OR COALESCE(display_name, '') LIKE ?) ORDER BY email",
        own, pattern, pattern);
    if (!rows) return rows.error();
    std::vector<ChatUserEntry> out;
    // The size is tested before next(), so no row beyond the limit is fetched, and a limit of 0 or
    // less gives an empty list.
    while (static_cast<int>(out.size()) < limit && rows->next()) {
        ChatUserEntry u;
        if (Status s = rows->scan(u.Email, u.DisplayName); !s) return s.error();
        out.push_back(std::move(u));
    }
    rows->close();
    if (!rows->status()) return rows->status().error();
    return out;
}

// MariaDB's own collation would let "e" find "é": both sides lower-cased and compared exactly.
Result<std::vector<ChatMessage>> SearchChatMessages(sql::Pool& db, std::string_view email, std::string_view text,
                                                    int limit) {
    if (limit < 1 || limit > 100) limit = 50;
    // The database lower-cases both the body and the pattern, so the same folding applies to each
    // side. The escapes added by literalLike survive it because '!', '%' and '_' have no case.
    return readChatMessages(db.query(std::string("SELECT ") + kChatMessageColumns +
                                         " FROM chat_messages m WHERE m.conversation_id IN "
                                         "(SELECT p.conversation_id FROM chat_participants p WHERE p.email = ?) "
                                         "AND LOWER(m.body_md) COLLATE utf8mb4_bin LIKE LOWER(?) ESCAPE '!' "
                                         "AND m.deleted_at IS NULL ORDER BY m.id DESC LIMIT ?",
                                     email, literalLike(text), static_cast<int64_t>(limit)));
}

}  // namespace qv::store
