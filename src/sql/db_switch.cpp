/*
 * Opens pools on a MariaDB or MySQL target that may be misconfigured, slow or missing, and reports
 * what went wrong as an error. TestConnection checks the fields, pings through a short-lived pool
 * and, on request, creates an unknown database and pings again. PrepareSwitchPool opens a lasting
 * pool, pings it and, unless the target was filled by a copy, applies the schema and refills the
 * kept values before returning it. Both build their connection settings through targetOf.
 */
#include "sql/db_switch.hpp"

#include <future>
#include <thread>

#include <fmt/format.h>

#include "sql/errors.hpp"
#include "sql/kept_values.hpp"
#include "sql/mysql.hpp"
#include "sql/schema.hpp"

namespace qv::sql {

namespace {

mysqldb::Target targetOf(const DBSettings& s, bool withDatabase, std::chrono::seconds connectTimeout) {
    mysqldb::Target t;
    t.host = s.Host == "localhost" ? "127.0.0.1" : s.Host;
    t.port = s.Port == 0 ? 3306 : s.Port;
    t.user = s.User;
    t.password = s.Pass;
    if (withDatabase) t.database = s.Name;
    t.connectTimeout = connectTimeout;
    return t;
}

PoolLimits testLimits(std::chrono::seconds lifetime) {
    PoolLimits l;
    l.maxOpen = 2;
    l.maxIdle = 1;
    l.maxLifetime = lifetime;
    return l;
}

// Ends the pool when the caller is done with it, also on the early ways out.
struct ClosePool {
    std::shared_ptr<Pool> pool;
    ~ClosePool() {
        if (pool) pool->close();
    }
};

Status pingTarget(const DBSettings& s) {
    auto pool = OpenMySQL(s, testLimits(std::chrono::seconds(5)));
    if (!pool) return pool.error();
    // After a timeout the ping's thread still owns a share of the pool, so dropping this reference
    // would not end it; the close has to be explicit.
    ClosePool closer{*pool};
    return pingWithTimeout(**pool);
}

}  // namespace

PoolInfo InfoOf(const DBSettings& s) { return PoolInfo{s.Host, s.Port, s.Name, s.User}; }

Result<std::shared_ptr<Pool>> OpenMySQL(const DBSettings& s, PoolLimits limits, std::chrono::seconds answerLimit) {
    mysqldb::Target t = targetOf(s, true, answerLimit);
    t.readTimeout = answerLimit;
    return mysqldb::Open(t, limits);
}

Status pingWithTimeout(Pool& pool, std::chrono::milliseconds limit) {
    // The ping keeps the pool alive on its own thread; a late answer lands in a promise nobody
    // reads any more.
    auto keep = pool.shared_from_this();
    auto done = std::make_shared<std::promise<Status>>();
    std::future<Status> answer = done->get_future();
    // Detached, because joining would wait for the very answer the limit is meant to cut off, and
    // destroying a joinable std::thread terminates the process.
    std::thread([keep, done] { done->set_value(keep->ping()); }).detach();
    if (answer.wait_for(limit) != std::future_status::ready)
        return Error(fmt::format("connection timed out after {}s",
                                 std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    return answer.get();
}

Status createDatabase(const DBSettings& s) {
    // Leaves the database name out of the target, since the server refuses a connection that names
    // a database it does not have.
    auto pool = mysqldb::Open(targetOf(s, false, std::chrono::seconds(10)), testLimits(std::chrono::seconds(10)));
    if (!pool) return pool.error();
    ClosePool closer{*pool};
    if (Status st = pingWithTimeout(**pool); !st) return st;
    std::string name;
    for (char c : s.Name)
        if (c != '`') name += c;
    auto r = (*pool)->exec(
        fmt::format("CREATE DATABASE IF NOT EXISTS `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", name));
    if (!r) return r.error();
    return Status::Ok();
}

Status TestConnection(const DBSettings& s, bool createIfMissing) {
    if (s.Host.empty() || s.User.empty()) return Error("host and user are required");
    if (s.Name.empty()) return Error("database name is required");
    Status first = pingTarget(s);
    if (first) return first;
    // Only the unknown-database error leads to a creation; a refused login or a timeout is
    // returned unchanged.
    if (!createIfMissing || !first.error().is(kUnknownDatabase)) return first;
    if (Status created = createDatabase(s); !created)
        return Error(fmt::format("database \"{}\" does not exist and could not be created: {}", s.Name,
                                 created.error().message));
    return pingTarget(s);
}

Result<std::shared_ptr<Pool>> PrepareSwitchPool(const DBSettings& s, bool copied) {
    PoolLimits limits;
    limits.maxOpen = 25;
    limits.maxIdle = 10;
    limits.maxLifetime = std::chrono::minutes(5);
    auto pool = OpenMySQL(s, limits);
    if (!pool) return pool.error().wrap("open");
    if (copied) {
        // The wait is cut here rather than in the pool, whose connections keep OpenMySQL's 30 s
        // default for their later work.
        if (Status st = pingWithTimeout(**pool, kTargetAnswerLimit); !st) {
            (*pool)->close();
            return st.error().wrap("connect");
        }
        return pool;
    }
    if (Status st = (*pool)->ping(); !st) {
        (*pool)->close();
        return st.error().wrap("connect");
    }
    ensureSchemaOn(**pool);
    // ensureSchemaOn gives no result to check here, so reading a table of the schema shows whether
    // it took effect. An empty users table passes, as only a failed query counts.
    if (auto probe = (*pool)->query("SELECT 1 FROM users LIMIT 1"); !probe) {
        (*pool)->close();
        return Error(fmt::format("schema could not be applied to \"{}\" (check the user's CREATE privilege): {}",
                                 s.Name, probe.error().message));
    }
    // Runs after the probe, so a target without its tables is turned away before any refill
    // starts.
    refillKeptValues(**pool);
    return pool;
}

}  // namespace qv::sql
