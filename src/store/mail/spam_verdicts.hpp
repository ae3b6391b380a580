// Spam verdict store: the last verdict per message (`spam_scores`) — the scorer's, or the
// user's report — and the user's classifications (`spam_learning`), which keep the ingest
// re-score from overriding a report.
//
// Plain functions on the caller's pool and thread, single statements, confined to the
// account's rows. Store errors come back unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

struct SpamScore {
    int64_t ID = 0;
    std::string Email;
    int64_t MessageID = 0;
    int Score = 0;
    bool IsSpam = false;
    std::string Reasons;  // the stored JSON text; empty when NULL
    bool InJunkFolder = false;
};
// The form the lists and the message detail read; the same fields.
using SpamScoreRow = SpamScore;

inline constexpr std::string_view kUserReportedSpam = "User reported as spam";

// Reasons are stored as a JSON array in rule order; an empty list as the literal null.
Status UpsertSpamScore(sql::Pool& db, std::string_view email, int64_t messageID, int score, bool isSpam,
                       const std::vector<std::string>& reasons, bool inJunkFolder);
// The user's spam report: spam, score at least 100 (a higher one stays), the one reason.
// A new row is marked as in the junk folder; an existing row keeps that flag and its time.
Status MarkSpamScore(sql::Pool& db, std::string_view email, int64_t messageID);
// The user's not-spam report: score 0, not spam, no reasons, not in the junk folder.
Status ResetSpamScore(sql::Pool& db, std::string_view email, int64_t messageID);
// Records (or replaces) the message's classification, "spam" or "ham", and its source.
Status AddSpamLearning(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view classification,
                       std::string_view source);
// Whether the user classified the message; false together with the error when the read fails.
std::pair<bool, Status> HasUserClassification(sql::Pool& db, std::string_view email, int64_t messageID);
Result<std::optional<SpamScore>> GetSpamScore(sql::Pool& db, std::string_view email, int64_t messageID);
Result<std::optional<SpamScoreRow>> GetSpamScoreRow(sql::Pool& db, std::string_view email, int64_t messageID);
// One query for all the ids; messages without a row are absent. An empty list queries nothing.
Result<std::map<int64_t, SpamScoreRow>> BatchGetSpamScores(sql::Pool& db, std::string_view email,
                                                           std::span<const int64_t> messageIDs);

}  // namespace qv::store
