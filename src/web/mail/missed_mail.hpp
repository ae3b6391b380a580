// The new_message events a client's event stream missed while it was away, read from the mail
// store for the stream's catch-up. Plain function on the caller's pool and thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::web {

// The view's messages above lastId (newest first, at most `limit`) as new_message payloads;
// a read error as it is.
Result<std::vector<nlohmann::json>> MissedNewMail(sql::Pool& db, const std::string& email, const std::string& view,
                                                  int64_t lastId, int64_t limit);

}  // namespace qv::web
