#include "sql/chat_counts_fill.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/rows.hpp"
#include "sql/tx.hpp"
#include "sql/value.hpp"

namespace qv::sql::detail {

namespace {

// One conversation as the fill reads it. Addresses are participants' own spellings: the store
// matches the sender and the thread marks to participants in SQL, under its own collation,
// so the counts agree with the triggers' comparisons.
struct ConversationRead {
    std::vector<std::pair<std::string, int64_t>> members;                         // address, conversation mark
    std::vector<int64_t> ids;                                                     // every message, ascending
    std::map<std::string, std::vector<int64_t>> ownIds;                           // a member's own messages, ascending
    std::map<int64_t, std::vector<std::pair<int64_t, std::string>>> replies;      // root: (id, member sender or "")
    std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> threadMarks;  // address: (root, mark)
};

template <class Each>
Status readRows(Tx& tx, std::string_view query, int64_t conv, Each&& each) {
    auto rows = tx.query(query, conv);
    if (!rows) return rows.error();
    return rows->each(each);
}

Status readConversation(Tx& tx, int64_t conv, ConversationRead& out) {
    Status st = readRows(tx, "SELECT email, last_read_msg_id FROM chat_participants WHERE conversation_id = ?", conv,
                         [&](const Rows& r) {
                             std::pair<std::string, int64_t> m;
                             if (Status s = r.scan(m.first, m.second); !s) return s;
                             out.members.push_back(std::move(m));
                             return Status::Ok();
                         });
    if (!st) return st;
    st = readRows(tx,
                  "SELECT m.id, m.thread_root_id, p.email FROM chat_messages m LEFT JOIN chat_participants p "
                  "ON p.conversation_id = m.conversation_id AND p.email = m.sender_email "
                  "WHERE m.conversation_id = ? ORDER BY m.id",
                  conv, [&](const Rows& r) {
                      int64_t id = 0;
                      std::optional<int64_t> root;
                      std::optional<std::string> sender;
                      if (Status s = r.scan(id, root, sender); !s) return s;
                      out.ids.push_back(id);
                      if (sender) out.ownIds[*sender].push_back(id);
                      if (root) out.replies[*root].emplace_back(id, sender.value_or(""));
                      return Status::Ok();
                  });
    if (!st) return st;
    return readRows(tx,
                    "SELECT t.root_id, p.email, t.last_read_msg_id FROM chat_thread_reads t "
                    "JOIN chat_messages r ON r.id = t.root_id "
                    "JOIN chat_participants p ON p.conversation_id = r.conversation_id AND p.email = t.email "
                    "WHERE r.conversation_id = ?",
                    conv, [&](const Rows& r) {
                        int64_t root = 0, mark = 0;
                        std::string email;
                        if (Status s = r.scan(root, email, mark); !s) return s;
                        out.threadMarks[email].emplace_back(root, mark);
                        return Status::Ok();
                    });
}

int64_t above(const std::vector<int64_t>& ascending, int64_t mark) {
    return static_cast<int64_t>(ascending.end() - std::upper_bound(ascending.begin(), ascending.end(), mark));
}

// Everything above the mark but the member's own, less the others' replies a thread mark covers.
int64_t unreadFor(const ConversationRead& c, const std::string& email, int64_t mark) {
    int64_t n = above(c.ids, mark);
    if (auto own = c.ownIds.find(email); own != c.ownIds.end()) n -= above(own->second, mark);
    if (auto marks = c.threadMarks.find(email); marks != c.threadMarks.end()) {
        for (const auto& [root, threadMark] : marks->second) {
            auto replies = c.replies.find(root);
            if (replies == c.replies.end()) continue;
            for (const auto& [id, sender] : replies->second)
                if (id > mark && id <= threadMark && sender != email) --n;
        }
    }
    return n;
}

// Multi-row inserts of bound values, 200 rows a statement.
class CountWriter {
public:
    explicit CountWriter(Tx& tx) : tx_(tx) {}
    Status add(const std::string& email, int64_t conv, int64_t unread) {
        args_.emplace_back(email);
        args_.emplace_back(conv);
        args_.emplace_back(unread);
        return args_.size() >= 3 * 200 ? flush() : Status::Ok();
    }
    Status flush() {
        if (args_.empty()) return Status::Ok();
        std::string q = "INSERT INTO chat_unread_counts (email, conversation_id, unread) VALUES ";
        for (size_t i = 0; i < args_.size(); i += 3) q += i == 0 ? "(?, ?, ?)" : ", (?, ?, ?)";
        auto r = tx_.execArgs(q, args_);
        args_.clear();
        if (!r) return r.error();
        return Status::Ok();
    }

private:
    Tx& tx_;
    std::vector<Value> args_;
};

}  // namespace

Status fillChatCounts(Tx& tx) {
    if (auto r = tx.exec("DELETE FROM chat_unread_counts"); !r) return r.error();
    std::vector<int64_t> convs;
    auto rows = tx.query("SELECT DISTINCT conversation_id FROM chat_participants ORDER BY conversation_id");
    if (!rows) return rows.error();
    Status st = rows->each([&](const Rows& r) {
        int64_t c = 0;
        if (Status s = r.scan(c); !s) return s;
        convs.push_back(c);
        return Status::Ok();
    });
    if (!st) return st;
    CountWriter writer(tx);
    for (int64_t conv : convs) {
        ConversationRead c;
        if (Status s = readConversation(tx, conv, c); !s) return s;
        for (const auto& [email, mark] : c.members)
            if (Status s = writer.add(email, conv, unreadFor(c, email, mark)); !s) return s;
    }
    return writer.flush();
}

}  // namespace qv::sql::detail
