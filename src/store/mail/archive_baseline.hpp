// The per-account archive-enforcement baseline: the INBOX UIDs that archive enforcement leaves
// alone, kept as JSON in `app_meta` under "archive_enforcement_baseline:<address>".
//
// Plain functions on the caller's pool and thread, one statement each. A stored value that does
// not decode fails with "unmarshal baseline: <cause>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

inline constexpr std::string_view kArchiveBaselineKeyPrefix = "archive_enforcement_baseline:";

// JSON {"exempt_uids": [...], "recorded_at": "<RFC 3339>"}.
struct ArchiveEnforcementSnapshot {
    std::vector<int64_t> ExemptUIDs;
    std::string RecordedAt;
};

// None, without error, when the account has no baseline.
Result<std::optional<ArchiveEnforcementSnapshot>> GetArchiveEnforcementBaseline(sql::Pool& db, std::string_view email);
// Inserts the account's baseline or replaces the stored value.
Status SetArchiveEnforcementBaseline(sql::Pool& db, std::string_view email, const ArchiveEnforcementSnapshot& snap);

}  // namespace qv::store
