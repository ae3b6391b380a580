// Rows for the search, settings, filter and spam store tests, written straight into the
// tables so these tests do not lean on the message store's own operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "sql/pool.hpp"
#include "util/time.hpp"

namespace qv::testing::searchfx {

// The assertion returns from this helper only, so after a failed insert the calling test carries
// on with a recorded failure.
inline void addUser(sql::Pool& db, std::string_view email) {
    auto r = db.exec("INSERT INTO users (email) VALUES (?)", email);
    ASSERT_TRUE(r.ok()) << r.error().message;
}

// Defaults describe an unread, unarchived message without attachments, so a test sets just the
// fields it is about. The recipient field is raw JSON array text and goes into the column as
// given.
struct Msg {
    std::string subject{};
    std::string fromAddress = "sender@example.net";
    std::string fromName{};
    std::string to = "[]";
    std::string body{};
    std::optional<Time> date{};
    std::optional<Time> internalDate{};
    bool hasAttachments = false;
    bool read = false;
    bool starred = false;
    bool archived = false;
};

// Inserts the message and its flags row; returns the new id.
inline int64_t addMessage(sql::Pool& db, std::string_view email, const Msg& m) {
    // Values bind by position: the cc and bcc lists are fixed as empty arrays in the SQL, and the
    // body comes after both dates, unlike its place in the struct.
    auto r = db.exec(
        "INSERT INTO messages (email, subject, from_address, from_name, to_address, cc_address, bcc_address, "
        "date, internal_date, body_text, has_attachments) VALUES (?, ?, ?, ?, ?, '[]', '[]', ?, ?, ?, ?)",
        email, m.subject, m.fromAddress, m.fromName, m.to, m.date, m.internalDate, m.body, m.hasAttachments);
    EXPECT_TRUE(r.ok()) << r.error().message;
    // Stops before the flags insert, which would otherwise refer to a message that does not exist.
    if (!r.ok()) return 0;
    const int64_t id = r->lastInsertId;
    auto f = db.exec(
        "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_archived) VALUES (?, ?, ?, ?, ?)", email,
        id, m.read, m.starred, m.archived);
    EXPECT_TRUE(f.ok()) << f.error().message;
    return id;
}

// The slug doubles as the display name. Returns 0 if the insert fails.
inline int64_t addLabel(sql::Pool& db, std::string_view email, std::string_view slug) {
    auto r = db.exec("INSERT INTO labels (email, name, slug) VALUES (?, ?, ?)", email, slug, slug);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? r->lastInsertId : 0;
}

// Message id comes before label id; both are int64_t, so the compiler will not notice a swap.
inline void link(sql::Pool& db, std::string_view email, int64_t messageID, int64_t labelID) {
    auto r =
        db.exec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)", email, messageID, labelID);
    ASSERT_TRUE(r.ok()) << r.error().message;
}

}  // namespace qv::testing::searchfx
