/*
 * Numbers the state of the store for caches by adding the process's write counter to the store's
 * change stamp. RequestGeneration scopes form a per-thread stack through outer_, and
 * StoreGeneration consults only the innermost one. CacheGeneration withholds the number where
 * caches may not serve.
 */
#include "store/generation.hpp"

#include <fmt/format.h>

#include "sql/batch.hpp"
#include "sql/pool.hpp"
#include "sql/write_generation.hpp"

namespace qv::store {

namespace {
thread_local RequestGeneration* tRequestGeneration = nullptr;
}  // namespace

RequestGeneration::RequestGeneration(const sql::Pool& db) : db_(&db), outer_(tRequestGeneration) {
    tRequestGeneration = this;
}

RequestGeneration::~RequestGeneration() { tRequestGeneration = outer_; }

uint64_t StoreGeneration(const sql::Pool& db) {
    const uint64_t written = sql::writeGeneration();
    RequestGeneration* scope = tRequestGeneration;
    if (!scope || scope->db_ != &db) return written + db.changeStamp().value_or(0);
    // written_ starts empty, and an empty optional differs from every number, so the first call in
    // a scope reads the stamp.
    if (scope->written_ != written) {
        scope->stamp_ = db.changeStamp().value_or(0);
        scope->written_ = written;
    }
    return written + scope->stamp_;
}

bool cachesMayServe(const sql::Pool& db) {
    return db.dialect() == sql::Dialect::SQLite && !sql::detail::batchFrameFor(db);
}

std::optional<uint64_t> CacheGeneration(const sql::Pool& db) {
    if (!cachesMayServe(db)) return std::nullopt;
    return StoreGeneration(db);
}

std::string CacheKey(const sql::Pool& db, std::string_view account, std::string_view what) {
    return fmt::format("{}\n{}:{}\n{}", static_cast<const void*>(&db), account.size(), account, what);
}

}  // namespace qv::store
