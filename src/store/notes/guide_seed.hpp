// The rows the shared Markdown guide is seeded from and into: its owner among the accounts and
// its pin. Plain functions on the caller's pool, one statement or two each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// The earliest administrator's address (by creation, then address), else the earliest
// account's; none, without error, when there is no account.
Result<std::optional<std::string>> GuideNoteOwner(sql::Pool& db);
// Pins the note whoever owns it: the guide is the only note pinned.
Status PinNote(sql::Pool& db, int64_t noteID);

}  // namespace qv::store
