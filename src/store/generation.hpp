// The store's generation: a number that grows with every write to the store, by this process
// or by another one sharing its file, so that a cache of store reads can tell whether what it
// holds is still what the store would answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::sql {
class Pool;
}

namespace qv::store {

// The process's own write generation plus the store's change stamp, which also moves with
// another process's commits to the same file. Both only grow, so their sum grows with either.
uint64_t StoreGeneration(const sql::Pool& db);

// For the life of one request on the thread that makes it: StoreGeneration(db) asks the store's
// change stamp the first time and answers with it until the process's write generation moves
// (a write of this request among them). Read before anything the request reads that depends on
// it, so what is cached at it is never served after a later write. Only around work that ends
// soon: a commit by another process during the scope is seen by the next request. Scopes nest;
// one on another pool leaves that pool's generation read afresh.
class RequestGeneration {
public:
    explicit RequestGeneration(const sql::Pool& db);
    ~RequestGeneration();
    RequestGeneration(const RequestGeneration&) = delete;
    RequestGeneration& operator=(const RequestGeneration&) = delete;

private:
    friend uint64_t StoreGeneration(const sql::Pool& db);
    const sql::Pool* db_;
    RequestGeneration* outer_;
    std::optional<uint64_t> written_;  // the write generation the stamp was read at
    uint64_t stamp_ = 0;
};

// Whether caches of this store's reads may serve: not on MariaDB, where other cluster nodes
// write too, nor inside this thread's batch, whose reads see rows that are not committed yet.
bool cachesMayServe(const sql::Pool& db);

// The write generation that a cache of this store's reads may hold an entry at, read before
// anything the entry depends on; none where a cache must not serve (cachesMayServe).
std::optional<uint64_t> CacheGeneration(const sql::Pool& db);

// The key of a cached read: the pool (a new pool moves the generation on, so an address reused
// by a later pool never meets the earlier one's entries), the account, then what was read.
// The account's length goes first, so no address can pass for another with a separator in it.
std::string CacheKey(const sql::Pool& db, std::string_view account, std::string_view what);

}  // namespace qv::store
