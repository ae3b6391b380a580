// Which node runs each account's new-mail loop (`mail_loop_holders`): a node starts a loop only
// while it holds the account, and lets go once the loop has ended, so a loop handed from one
// node to another never runs on both at once. Plain functions on the caller's pool; thread-safe
// as the pool is.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// Takes the account for `node` when nobody holds it, keeps it when the node holds it already,
// and takes it from a holder that is not among `liveNodes`. False: a live node holds it.
Result<bool> HoldMailLoop(sql::Pool& db, std::string_view email, std::string_view node,
                          std::span<const std::string> liveNodes, Time now);
// Lets go of the account if `node` holds it.
Status ReleaseMailLoop(sql::Pool& db, std::string_view email, std::string_view node);
// The accounts `node` holds.
Result<std::vector<std::string>> MailLoopsHeldBy(sql::Pool& db, std::string_view node);

}  // namespace qv::store
