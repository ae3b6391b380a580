// Seeding helpers for the mail store tests: accounts, messages with their flags row, links.
// They write through the pool with plain statements, so they run on any engine.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sql/pool.hpp"
#include "store/mail/labels.hpp"
#include "unit/store/engine_store.hpp"
#include "util/time.hpp"

namespace qv::storetest {

struct SeedMessage {
    std::string subject = "hello";
    std::optional<Time> internalDate;
    std::optional<Time> date;
    bool read = false;
    bool starred = false;
    bool archived = false;
    std::string from = "sender@example.org";
    std::optional<std::string> to = std::string(R"([{"name":"","address":"a@example.org"}])");
    std::optional<std::string> cc;

    SeedMessage& At(int64_t minutes);  // internal date
    SeedMessage& DateAt(int64_t minutes) {
        date = at(minutes);
        return *this;
    }
    SeedMessage& Read() {
        read = true;
        return *this;
    }
    SeedMessage& Starred() {
        starred = true;
        return *this;
    }
    SeedMessage& Archived() {
        archived = true;
        return *this;
    }
    SeedMessage& Subject(std::string s) {
        subject = std::move(s);
        return *this;
    }
    SeedMessage& From(std::string s) {
        from = std::move(s);
        return *this;
    }
    SeedMessage& To(std::optional<std::string> s) {
        to = std::move(s);
        return *this;
    }
    SeedMessage& Cc(std::optional<std::string> s) {
        cc = std::move(s);
        return *this;
    }

    static Time at(int64_t minutes) { return unixSeconds(1700000000 + minutes * 60); }
};

inline SeedMessage& SeedMessage::At(int64_t minutes) {
    internalDate = at(minutes);
    return *this;
}

inline Time at(int64_t minutes) { return SeedMessage::at(minutes); }

inline void addUser(sql::Pool& db, const std::string& email) {
    auto r = db.exec("INSERT INTO users (email, display_name, encrypted_password) VALUES (?, ?, ?)", email, "U", "x");
    ASSERT_TRUE(r.ok()) << r.error().message;
}

// An account with its seven system labels.
inline void addAccount(sql::Pool& db, const std::string& email) {
    addUser(db, email);
    Status st = store::EnsureSystemLabels(db, email);
    ASSERT_TRUE(st.ok()) << st.error().message;
}

inline int64_t addMessage(sql::Pool& db, const std::string& email, const SeedMessage& m = {}) {
    auto r = db.exec(
        "INSERT INTO messages (email, message_id, thread_id, subject, from_address, from_name, to_address, cc_address, "
        "bcc_address, date, internal_date, size) VALUES (?, ?, ?, ?, ?, ?, ?, ?, '[]', ?, ?, ?)",
        email, "<m@x>", "<m@x>", m.subject, m.from, "Sender", m.to, m.cc, m.date, m.internalDate, 1234);
    EXPECT_TRUE(r.ok()) << r.error().message;
    if (!r) return 0;
    const int64_t id = r->lastInsertId;
    auto f = db.exec(
        "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_archived) VALUES (?, ?, ?, ?, ?)", email,
        id, m.read, m.starred, m.archived);
    EXPECT_TRUE(f.ok()) << f.error().message;
    return id;
}

inline int64_t labelID(sql::Pool& db, const std::string& email, const std::string& slug) {
    auto l = store::GetLabelBySlug(db, email, slug);
    EXPECT_TRUE(l.ok() && l->has_value()) << slug;
    return l.ok() && l->has_value() ? (*l)->ID : 0;
}

inline void link(sql::Pool& db, const std::string& email, int64_t messageID, int64_t labelID) {
    auto r =
        db.exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)", email, messageID, labelID);
    ASSERT_TRUE(r.ok()) << r.error().message;
}

inline int64_t count(sql::Pool& db, const std::string& query, const std::vector<sql::Value>& args = {}) {
    auto row = db.queryRowArgs(query, args);
    EXPECT_TRUE(row.ok()) << row.error().message << "\n" << query;
    if (!row) return -1;
    return row->int64(0).value_or(-1);
}

// Label ids of a message, sorted.
inline std::vector<int64_t> linksOf(sql::Pool& db, int64_t messageID) {
    std::vector<int64_t> out;
    auto rows = db.query("SELECT label_id FROM message_labels WHERE message_id = ? ORDER BY label_id", messageID);
    EXPECT_TRUE(rows.ok());
    if (!rows) return out;
    while (rows->next()) out.push_back(rows->int64(0).value_or(0));
    return out;
}

inline bool flag(sql::Pool& db, int64_t messageID, const std::string& column) {
    auto row = db.queryRow("SELECT " + column + " FROM message_flags WHERE message_id = ?", messageID);
    EXPECT_TRUE(row.ok());
    return row.ok() && row->boolean(0).value_or(false);
}

// A fresh store per test on the binary's engine (engine_store.hpp); tests reach it only through db().
class MailStoreTest : public EngineStoreTest {};

}  // namespace qv::storetest
