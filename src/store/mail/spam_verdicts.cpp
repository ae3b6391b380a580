/*
 * Writes and reads one spam verdict per message and account, with the user's own classification in
 * a second table. Each write is one INSERT that becomes an UPDATE when its key already exists, so
 * callers need not look first. The score reads share one column list and one scan. UpsertSpamScore
 * does not consult the classifications, so a caller that must keep a user's report asks
 * HasUserClassification before calling it.
 */
#include "store/mail/spam_verdicts.hpp"

#include <nlohmann/json.hpp>

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "store/id_lists.hpp"
#include "util/json.hpp"

namespace qv::store {

namespace {

// The order must match the scan in spamScanScore; the trailing space lets each reader append its
// WHERE clause directly.
constexpr std::string_view kSpamScoreColumns =
    "SELECT id, email, message_id, score, is_spam, reasons, in_junk_folder FROM spam_scores ";

Status spamScanScore(const sql::ColumnReader& r, SpamScore& s) {
    std::optional<std::string> reasons;
    if (Status st = r.scan(s.ID, s.Email, s.MessageID, s.Score, s.IsSpam, reasons, s.InJunkFolder); !st) return st;
    // SQL NULL becomes an empty string, while a stored JSON null stays the four-letter text, so
    // readers can meet both.
    s.Reasons = reasons.value_or("");
    return Status::Ok();
}

// The scorer's reasons as stored: a JSON array, or null for none.
std::string spamReasonsText(const std::vector<std::string>& reasons) {
    // An empty vector would encode as [], so the null form needs its own branch. ResetSpamScore
    // writes '[]' itself, so either text can stand for no reasons.
    if (reasons.empty()) return "null";
    return json::encode(nlohmann::json(reasons), {.trailingNewline = false});
}

Result<std::optional<SpamScore>> spamGetOne(sql::Pool& db, std::string_view email, int64_t messageID) {
    auto row = db.queryRow(std::string(kSpamScoreColumns) + "WHERE email = ? AND message_id = ?", email, messageID);
    if (!row) {
        // Only the no-row error becomes an empty optional; other failures stay errors, so a failed
        // read cannot pass for an unscored message.
        if (row.error().is(sql::kNoRows)) return std::optional<SpamScore>();
        return row.error();
    }
    SpamScore s;
    if (Status st = spamScanScore(*row, s); !st) return st.error();
    return std::optional<SpamScore>(std::move(s));
}

}  // namespace

Status UpsertSpamScore(sql::Pool& db, std::string_view email, int64_t messageID, int score, bool isSpam,
                       const std::vector<std::string>& reasons, bool inJunkFolder) {
    // VALUES(col) is what the INSERT would have stored, so an existing row takes over every given
    // verdict field, and computed_at is renewed even when the score is unchanged.
    auto res = db.exec(
        "INSERT INTO spam_scores (email, message_id, score, is_spam, reasons, in_junk_folder, computed_at) "
        "VALUES (?, ?, ?, ?, ?, ?, NOW()) "
        "ON DUPLICATE KEY UPDATE score = VALUES(score), is_spam = VALUES(is_spam), reasons = VALUES(reasons), "
        "in_junk_folder = VALUES(in_junk_folder), computed_at = NOW()",
        email, messageID, score, isSpam, spamReasonsText(reasons), inJunkFolder);
    if (!res) return res.error();
    return Status::Ok();
}

Status MarkSpamScore(sql::Pool& db, std::string_view email, int64_t messageID) {
    const std::string reasons = spamReasonsText({std::string(kUserReportedSpam)});
    // On an existing row GREATEST lifts a score of 30 to 100 and leaves one of 140 alone; the
    // scorer's earlier reasons are replaced.
    auto res = db.exec(
        "INSERT INTO spam_scores (email, message_id, score, is_spam, reasons, in_junk_folder) "
        "VALUES (?, ?, 100, TRUE, ?, TRUE) "
        "ON DUPLICATE KEY UPDATE is_spam = TRUE, score = GREATEST(score, 100), reasons = VALUES(reasons)",
        email, messageID, reasons);
    if (!res) return res.error();
    return Status::Ok();
}

Status ResetSpamScore(sql::Pool& db, std::string_view email, int64_t messageID) {
    auto res = db.exec(
        "INSERT INTO spam_scores (email, message_id, score, is_spam, reasons, in_junk_folder) "
        "VALUES (?, ?, 0, FALSE, '[]', FALSE) "
        "ON DUPLICATE KEY UPDATE score = 0, is_spam = FALSE, reasons = '[]', in_junk_folder = FALSE",
        email, messageID);
    if (!res) return res.error();
    return Status::Ok();
}

Status AddSpamLearning(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view classification,
                       std::string_view source) {
    // Classification and source change together, so HasUserClassification goes by the source
    // written last.
    auto res = db.exec(
        "INSERT INTO spam_learning (email, message_id, classification, source) VALUES (?, ?, ?, ?) "
        "ON DUPLICATE KEY UPDATE classification = VALUES(classification), source = VALUES(source)",
        email, messageID, classification, source);
    if (!res) return res.error();
    return Status::Ok();
}

std::pair<bool, Status> HasUserClassification(sql::Pool& db, std::string_view email, int64_t messageID) {
    // COUNT(*) yields a row even without a match, so an error here is a real failure, not an
    // absent classification.
    auto row = db.queryRow("SELECT COUNT(*) FROM spam_learning WHERE email = ? AND message_id = ? AND source = 'user'",
                           email, messageID);
    if (!row) return {false, row.error()};
    auto n = row->int64(0);
    if (!n) return {false, n.error()};
    return {*n > 0, Status::Ok()};
}

Result<std::optional<SpamScore>> GetSpamScore(sql::Pool& db, std::string_view email, int64_t messageID) {
    return spamGetOne(db, email, messageID);
}

Result<std::optional<SpamScoreRow>> GetSpamScoreRow(sql::Pool& db, std::string_view email, int64_t messageID) {
    return spamGetOne(db, email, messageID);
}

Result<std::map<int64_t, SpamScoreRow>> BatchGetSpamScores(sql::Pool& db, std::string_view email,
                                                           std::span<const int64_t> messageIDs) {
    std::map<int64_t, SpamScoreRow> out;
    if (messageIDs.empty()) return out;
    // A page is one chunk; only very long lists take more than one query (MariaDB's
    // placeholder limit).
    Status st = detail::forEachIdChunk(messageIDs, [&](std::span<const int64_t> chunk) -> Status {
        const std::string sql = std::string(kSpamScoreColumns) + "WHERE email = ? AND message_id IN (" +
                                detail::placeholders(chunk.size()) + ")";
        // The email is bound first because its placeholder precedes the IN list.
        const auto args = detail::argsWithIds({sql::Value(email)}, chunk);
        auto rows = db.queryArgs(sql, args);
        if (!rows) return rows.error();
        return rows->each([&](const sql::Rows& r) {
            SpamScoreRow s;
            if (Status rs = spamScanScore(r, s); !rs) return rs;
            out[s.MessageID] = std::move(s);
            return Status::Ok();
        });
    });
    if (!st) return st.error();
    return out;
}

}  // namespace qv::store
