// A chat population with a fixed seed: accounts, channels of 2 to 200 members, direct
// conversations, messages spread over conversations by a Zipf law (the busiest channel takes
// about 6 % of them), 15 % of them thread replies, and one user ("me") in 300 conversations —
// the 10 busiest included — with read marks: 70 % read to 20 messages before the end, 20 % to
// the half, 10 % never, and 200 thread marks. Written with multi-row inserts in transactions,
// with the store's unread counting triggers off and the counts made once at the end, as a bulk
// load should.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "sql/chat_counts.hpp"
#include "sql/pool.hpp"
#include "sql/tx.hpp"

namespace qv::benchchat {

struct PopulationSize {
    int accounts = 2000;
    int channels = 400;
    int directs = 3000;
    int64_t messages = 1000000;
    int myConversations = 300;
    int threadMarks = 200;
};

struct Population {
    std::string me = "me@bench.test";
    std::vector<int64_t> conversations;         // ids, busiest first
    std::vector<std::vector<std::string>> members;  // per conversation, same order
    std::vector<int64_t> myConversations;
};

inline std::string account(int i) { return "user" + std::to_string(i) + "@bench.test"; }

// `me` names the user whose conversations and read marks are drawn (a real account when a
// signed-in browser is to see them).
inline Population generate(sql::Pool& db, const PopulationSize& size, uint64_t seed = 20261215,
                           const std::string& me = "me@bench.test") {
    std::mt19937_64 rng(seed);
    if (Status st = sql::dropChatCounts(db); !st) throw std::runtime_error("drop chat counts: " + st.error().message);
    Population pop;
    pop.me = me;
    sql::Tx* current = nullptr;  // statements run inside the open transaction, else on their own
    auto exec = [&](const std::string& q) {
        auto r = current ? current->exec(q) : db.exec(q);
        if (!r) throw std::runtime_error(r.error().message + " (" + q.substr(0, 60) + "…)");
        return r->lastInsertId;
    };
    // 100 rows a statement: through the store's SQLite connection a 500-row insert into
    // chat_participants fails with "database or disk is full".
    auto batch = [&](const std::string& head, const std::vector<std::string>& rows) {
        for (size_t i = 0; i < rows.size(); i += 100) {
            std::string q = head;
            for (size_t j = i; j < std::min(rows.size(), i + 100); ++j) q += (j == i ? "" : ",") + rows[j];
            exec(q);
        }
    };
    (void)sql::withTx(db, [&](sql::Tx& tx) -> Status {
        current = &tx;
        std::vector<std::string> users;
        users.push_back("('" + pop.me + "', 'Me')");
        for (int i = 0; i < size.accounts - 1; ++i) users.push_back("('" + account(i) + "', 'User " + std::to_string(i) + "')");
        batch("INSERT INTO users (email, display_name) VALUES ", users);

        // Channels: Zipf ranks; the user is in the 10 busiest and in a spread of the others.
        std::uniform_int_distribution<int> memberCount(2, 200), anyone(0, size.accounts - 2);
        for (int c = 0; c < size.channels; ++c) {
            const int64_t id = exec("INSERT INTO chat_conversations (kind, name, slug, created_by) VALUES ('channel', 'c" +
                                    std::to_string(c) + "', 'c" + std::to_string(c) + "', '" + account(0) + "')");
            pop.conversations.push_back(id);
            std::vector<std::string> m;
            const int n = c < 10 ? 200 : memberCount(rng);
            for (int k = 0; k < n; ++k) m.push_back(account(anyone(rng)));
            std::sort(m.begin(), m.end());
            m.erase(std::unique(m.begin(), m.end()), m.end());
            pop.members.push_back(std::move(m));
        }
        for (int d = 0; d < size.directs; ++d) {
            const int64_t id = exec("INSERT INTO chat_conversations (kind, created_by) VALUES ('dm', '" + account(d % (size.accounts - 1)) + "')");
            pop.conversations.push_back(id);
            const int a = anyone(rng);
            int b = anyone(rng);
            if (b == a) b = (a + 1) % (size.accounts - 1);
            pop.members.push_back({account(a), account(b)});
        }
        // The user's conversations: the 10 busiest channels, then every k-th conversation.
        const size_t total = pop.conversations.size();
        for (size_t i = 0; i < total && static_cast<int>(pop.myConversations.size()) < size.myConversations; ++i) {
            const bool pick = i < 10 || (i % (total / size.myConversations + 1) == 0);
            if (!pick) continue;
            pop.myConversations.push_back(pop.conversations[i]);
            if (pop.conversations.size() > i && i >= static_cast<size_t>(size.channels)) pop.members[i][0] = pop.me;
            else pop.members[i].push_back(pop.me);
        }
        std::vector<std::string> parts;
        for (size_t i = 0; i < total; ++i)
            for (const auto& e : pop.members[i]) parts.push_back("(" + std::to_string(pop.conversations[i]) + ", '" + e + "')");
        batch("INSERT IGNORE INTO chat_participants (conversation_id, email) VALUES ", parts);
        return Status::Ok();
    });

    // Messages by a Zipf law over the conversations (channels rank first).
    const size_t total = pop.conversations.size();
    std::vector<double> weights(total);
    for (size_t i = 0; i < total; ++i) weights[i] = 1.0 / std::pow(static_cast<double>(i + 1), 0.9);
    std::discrete_distribution<size_t> where(weights.begin(), weights.end());
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<std::vector<int64_t>> roots(total);
    int64_t nextID = 1;
    std::vector<std::string> rows;
    rows.reserve(5000);
    auto flush = [&] {
        if (rows.empty()) return;
        Status st = sql::withTx(db, [&](sql::Tx& tx) -> Status {
            current = &tx;
            batch("INSERT INTO chat_messages (id, conversation_id, sender_email, body_md, body_html, thread_root_id) VALUES ", rows);
            return Status::Ok();
        });
        current = nullptr;
        if (!st) throw std::runtime_error("messages: " + st.error().message);
        rows.clear();
    };
    for (int64_t n = 0; n < size.messages; ++n) {
        const size_t c = where(rng);
        const auto& m = pop.members[c];
        const std::string& sender = m[static_cast<size_t>(unit(rng) * m.size()) % m.size()];
        std::string root = "NULL";
        if (!roots[c].empty() && unit(rng) < 0.15) {
            root = std::to_string(roots[c][roots[c].size() - 1 - static_cast<size_t>(unit(rng) * std::min<size_t>(roots[c].size(), 50))]);
        } else {
            roots[c].push_back(nextID);
        }
        rows.push_back("(" + std::to_string(nextID) + ", " + std::to_string(pop.conversations[c]) + ", '" + sender +
                       "', 'message " + std::to_string(nextID) + "', '<p>message</p>', " + root + ")");
        ++nextID;
        if (rows.size() >= 5000) flush();
    }
    flush();

    // Read marks of the user: 70 % near the end, 20 % half, 10 % never; 200 thread marks.
    (void)sql::withTx(db, [&](sql::Tx& tx) -> Status {
        for (size_t i = 0; i < pop.myConversations.size(); ++i) {
            const int64_t conv = pop.myConversations[i];
            auto last = tx.queryRow("SELECT COALESCE(MAX(id), 0), COUNT(*) FROM chat_messages WHERE conversation_id = ?", conv);
            if (!last) continue;
            const int64_t maxID = last->int64(0).value_or(0);
            int64_t mark = 0;
            const int bucket = static_cast<int>(i % 10);
            if (bucket < 7) {
                auto row = tx.queryRow("SELECT COALESCE(MIN(id), 0) FROM (SELECT id FROM chat_messages WHERE conversation_id = ? ORDER BY id DESC LIMIT 20) t", conv);
                mark = row ? row->int64(0).value_or(0) : 0;
            } else if (bucket < 9) {
                mark = maxID / 2;
            }
            (void)tx.exec("UPDATE chat_participants SET last_read_msg_id = ? WHERE conversation_id = ? AND email = ?", mark, conv, pop.me);
        }
        int marked = 0;
        for (size_t c = 0; c < total && marked < size.threadMarks; ++c) {
            for (size_t k = 0; k < roots[c].size() && marked < size.threadMarks; k += 7, ++marked)
                (void)tx.exec("INSERT IGNORE INTO chat_thread_reads (root_id, email, last_read_msg_id) VALUES (?, ?, ?)",
                              roots[c][k], pop.me, nextID);
        }
        return Status::Ok();
    });
    if (Status st = sql::ensureChatCounts(db); !st) throw std::runtime_error("chat counts: " + st.error().message);
    return pop;
}

}  // namespace qv::benchchat
