// Pieces shared by the engine's two files; not part of the module's interface.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "mail/filters/filters.hpp"
#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::mail::filters::detail {

Status executeAction(sql::Pool& db, std::string_view email, int64_t messageID, const FilterAction& a);
// Runs the actions in order; a failing action is logged and the next one still runs.
void executeFilterActions(sql::Pool& db, std::string_view email, int64_t messageID,
                          const std::vector<FilterAction>& actions);
// Queues one write-back job for the message (flag false); a job that cannot be queued is
// ignored, the local change stands.
void enqueueJob(sql::Pool& db, std::string_view email, std::string_view op, int64_t messageID);

}  // namespace qv::mail::filters::detail
