/*
 * Keeps scheduled messages as rows whose status column steers everything. A new row is 'pending';
 * claiming turns due rows into 'sending' and hands them to the caller, who reports each back as
 * sent or failed. Cancelling and rescheduling check the status inside their UPDATE, so they cannot
 * touch a row that has already been claimed. Recipient lists and attachments travel as JSON text,
 * and the helpers here convert them in both directions.
 */
#include "store/mail/scheduled_emails.hpp"

#include <nlohmann/json.hpp>

#include "sql/pool.hpp"
#include "util/json.hpp"

namespace qv::store {

namespace {

// An absent list becomes the JSON text "null", not an SQL NULL, while an empty list becomes "[]".
// schedDecodeList turns these back into nullopt and an empty list, so the difference survives
// storage.
std::string schedEncodeList(const RecipientList& list) {
    if (!list) return "null";
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& s : *list) arr.push_back(s);
    return json::encode(arr, {.trailingNewline = false});
}

RecipientList schedDecodeList(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // The false argument turns parse exceptions off: malformed text yields a discarded value,
    // which is then read as no list.
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : j) {
        if (!v.is_string()) return std::nullopt;
        out.push_back(v.get<std::string>());
    }
    return out;
}

// schedScanClaim reads these by position, so a column added or moved here needs the same change in
// its scan call.
constexpr std::string_view kSchedClaimColumns =
    "id, email, to_recipients, cc_recipients, bcc_recipients, subject, body_text, body_html, attachments_json, "
    "scheduled_at";

// The nullable content columns of a row, as scanned.
struct SchedContent {
    std::optional<std::string> to, cc, bcc, text, html, att;

    // Shared by the claim and the account's list, so both treat NULL columns alike. It must run
    // after the scan has filled the optionals.
    void into(ScheduledEmail& e) const {
        e.To = schedDecodeList(to);
        e.Cc = schedDecodeList(cc);
        e.Bcc = schedDecodeList(bcc);
        e.BodyText = text.value_or("");
        e.BodyHTML = html.value_or("");
        e.AttachmentsJSON = att.value_or("");
    }
};

// Reads the claim's columns, in kSchedClaimColumns order.
template <class R>
Status schedScanClaim(const R& r, ScheduledEmail& e) {
    SchedContent c;
    if (Status st = r.scan(e.ID, e.Email, c.to, c.cc, c.bcc, e.Subject, c.text, c.html, c.att, e.ScheduleAt); !st)
        return st;
    c.into(e);
    return Status::Ok();
}

}  // namespace

Result<int64_t> CreateScheduledEmail(sql::Pool& db, std::string_view email, const RecipientList& to,
                                     const RecipientList& cc, const RecipientList& bcc, std::string_view subject,
                                     std::string_view bodyText, std::string_view bodyHTML, Time scheduledAt,
                                     std::string_view attachmentsJSON) {
    auto res = db.exec(
        "INSERT INTO scheduled_emails (email, to_recipients, cc_recipients, bcc_recipients, subject, body_text, "
        "body_html, attachments_json, scheduled_at, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending')",
        email, schedEncodeList(to), schedEncodeList(cc), schedEncodeList(bcc), subject, bodyText, bodyHTML,
        attachmentsJSON, scheduledAt);
    if (!res) return res.error().wrap("create scheduled email");
    return res->lastInsertId;
}

Result<std::vector<ScheduledEmail>> GetScheduledEmails(sql::Pool& db, std::string_view email) {
    auto rows = db.query(
        "SELECT id, email, to_recipients, cc_recipients, bcc_recipients, subject, body_text, body_html, "
        "attachments_json, scheduled_at, status, error, created_at, sent_at FROM scheduled_emails "
        "WHERE email = ? AND status IN ('pending', 'failed') ORDER BY scheduled_at ASC, id ASC",
        email);
    if (!rows) return rows.error();
    std::vector<ScheduledEmail> out;
    Status st = rows->each([&](const sql::Rows& r) {
        ScheduledEmail e;
        SchedContent c;
        std::optional<std::string> err;
        if (Status rs = r.scan(e.ID, e.Email, c.to, c.cc, c.bcc, e.Subject, c.text, c.html, c.att, e.ScheduleAt,
                               e.Status, err, e.CreatedAt, e.SentAt);
            !rs)
            return rs;
        c.into(e);
        e.Error = err.value_or("");
        out.push_back(std::move(e));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

// Due time is judged by the database's NOW(), not this process's clock. FOR UPDATE holds the
// selected rows until the transaction ends, so the status seen by the SELECT still stands when the
// UPDATEs run.
Result<std::vector<ScheduledEmail>> ClaimDueScheduledEmails(sql::Pool& db) {
    return sql::withTx(db, [](sql::Tx& tx) -> Result<std::vector<ScheduledEmail>> {
        auto rows = tx.query(std::string("SELECT ") + std::string(kSchedClaimColumns) +
                             " FROM scheduled_emails WHERE status = 'pending' AND scheduled_at <= NOW() "
                             "ORDER BY scheduled_at ASC, id ASC FOR UPDATE");
        if (!rows) return rows.error();
        std::vector<ScheduledEmail> due;
        Status st = rows->each([&](const sql::Rows& r) {
            ScheduledEmail e;
            if (Status rs = schedScanClaim(r, e); !rs) return rs;
            due.push_back(std::move(e));
            return Status::Ok();
        });
        if (!st) return st.error();
        // The rows are marked only after all of them have been read, so one unreadable row returns
        // an error before any UPDATE is issued.
        for (auto& e : due) {
            auto res = tx.exec("UPDATE scheduled_emails SET status = 'sending' WHERE id = ?", e.ID);
            if (!res) return res.error();
            // Status is not among the claimed columns, so it is set by hand to match the row just
            // written.
            e.Status = "sending";
        }
        return due;
    });
}

Status MarkScheduledSent(sql::Pool& db, int64_t id) {
    // Clears any error text left by an earlier failed attempt.
    auto res = db.exec("UPDATE scheduled_emails SET status = 'sent', sent_at = NOW(), error = NULL WHERE id = ?", id);
    if (!res) return res.error();
    return Status::Ok();
}

Status MarkScheduledFailed(sql::Pool& db, int64_t id, std::string_view error) {
    auto res = db.exec("UPDATE scheduled_emails SET status = 'failed', error = ? WHERE id = ?", error, id);
    if (!res) return res.error();
    return Status::Ok();
}

Status CancelScheduledEmail(sql::Pool& db, int64_t id, std::string_view email) {
    auto res =
        db.exec("UPDATE scheduled_emails SET status = 'cancelled' WHERE id = ? AND email = ? AND status = 'pending'",
                id, email);
    if (!res) return res.error();
    // A matching row always changes from 'pending' to 'cancelled', so zero affected rows can only
    // mean that none matched: wrong id, another account, or a status past pending.
    if (res->rowsAffected == 0) return Error("scheduled email not found or cannot be cancelled");
    return Status::Ok();
}

// Accepting 'failed' rows makes this the way to retry one: it becomes pending again and the next
// claim after its new due time picks it up.
Status RescheduleScheduledEmail(sql::Pool& db, int64_t id, std::string_view email, Time scheduledAt) {
    auto res = db.exec(
        "UPDATE scheduled_emails SET scheduled_at = ?, status = 'pending', error = NULL "
        "WHERE id = ? AND email = ? AND status IN ('pending', 'failed')",
        scheduledAt, id, email);
    if (!res) return res.error();
    if (res->rowsAffected > 0) return Status::Ok();
    // MariaDB counts changed rows only: a pending row given its own due time again is no miss.
    auto row = db.queryRow(
        "SELECT COUNT(*) FROM scheduled_emails WHERE id = ? AND email = ? AND status IN ('pending', 'failed')", id,
        email);
    if (!row) return row.error();
    auto n = row->int64(0);
    if (!n) return n.error();
    if (*n == 0) return Error("scheduled email not found");
    return Status::Ok();
}

// Takes in every 'sending' row of every account, whatever its age. Call it only while no worker is
// sending, since a message still in progress would become claimable a second time.
Result<int64_t> RequeueStaleScheduled(sql::Pool& db) {
    auto res = db.exec("UPDATE scheduled_emails SET status = 'pending' WHERE status = 'sending'");
    if (!res) return res.error();
    return res->rowsAffected;
}

// Age counts from created_at, not from sending: with days = 30, a row created 31 days ago and sent
// yesterday is deleted. Pending, sending and failed rows stay however old they are.
Result<int64_t> CleanupOldScheduledEmails(sql::Pool& db, int days) {
    auto res = db.exec(
        "DELETE FROM scheduled_emails WHERE status IN ('sent', 'cancelled') AND created_at < DATE_SUB(NOW(), "
        "INTERVAL ? DAY)",
        days);
    if (!res) return res.error();
    return res->rowsAffected;
}

Result<std::vector<ScheduledAttachmentJSON>> ParseScheduledAttachments(std::string_view text) {
    std::vector<ScheduledAttachmentJSON> out;
    if (text.empty()) return out;
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return Error("invalid JSON");
    // The text "null" counts as no attachments, just like an empty text.
    if (j.is_null()) return out;
    if (!j.is_array()) return Error("attachments: not a JSON array");
    for (const auto& v : j) {
        if (!v.is_object()) return Error("attachments: entry is not an object");
        ScheduledAttachmentJSON a;
        // Returns false only for a member of the wrong type. A missing or null member leaves the
        // field empty, so {"filename":"a.txt","dataB64":null} is accepted with an empty
        // ContentType and DataB64. Other members are ignored, and the base64 text is not checked
        // here.
        auto str = [&](const char* key, std::string& dst) -> bool {
            auto it = v.find(key);
            if (it == v.end() || it->is_null()) return true;
            if (!it->is_string()) return false;
            dst = it->get<std::string>();
            return true;
        };
        if (!str("filename", a.Filename) || !str("contentType", a.ContentType) || !str("dataB64", a.DataB64))
            return Error("attachments: member is not a text");
        out.push_back(std::move(a));
    }
    return out;
}

std::string EncodeScheduledAttachments(const std::vector<ScheduledAttachmentJSON>& list) {
    // ordered_json keeps members in insertion order; plain nlohmann::json would sort them by key
    // and put contentType first. An empty list gives "[]".
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& a : list) {
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        o["filename"] = a.Filename;
        o["contentType"] = a.ContentType;
        o["dataB64"] = a.DataB64;
        arr.push_back(std::move(o));
    }
    return json::encode(arr, {.trailingNewline = false});
}

}  // namespace qv::store
