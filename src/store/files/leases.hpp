// Edit leases of shared documents: at most one holder per document, lapsing `lifetime` after
// the last renewal. Ages are measured by the database's own clock on both engines and the
// remaining time is computed in SQL, so neither the server's clock nor the MariaDB session's
// time zone moves them. Plain functions on the caller's pool; the schema makes doc_leases at start.
//
// Acquisition inserts only when no row exists and then reads the row again inside the same
// transaction: whoever's row stands holds the lease, so two first acquisitions never both win
// and nothing ever replaces another's live lease. A lease held by another is an outcome, not an
// error: the errors are the database's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

inline constexpr std::chrono::seconds kLeaseLifetime{60};

struct FileLeaseState {
    std::string Holder;
    Time Acquired{};
    Time Renewed{};  // whole seconds
    std::chrono::milliseconds ExpiresIn{0};
};

// What an acquisition came to: the lease is the caller's, or another holder's.
struct LeaseClaim {
    bool granted = false;
    std::string holder;  // the standing holder when not granted
};

// Deletes rows not renewed within the lifetime.
Status sweepExpiredLeases(sql::Pool& db, std::chrono::seconds lifetime = kLeaseLifetime);
// The live lease, or none.
Result<std::optional<FileLeaseState>> GetFileLease(sql::Pool& db, int64_t fileID,
                                                   std::chrono::seconds lifetime = kLeaseLifetime);
// Takes a free lease or renews the caller's own (letter case ignored); otherwise not granted,
// naming the holder.
Result<LeaseClaim> AcquireFileLease(sql::Pool& db, int64_t fileID, std::string_view holder,
                                    std::chrono::seconds lifetime = kLeaseLifetime);
// Removes the caller's own lease; another's, or none, is left alone and is no error.
Status ReleaseFileLease(sql::Pool& db, int64_t fileID, std::string_view holder);

}  // namespace qv::store
