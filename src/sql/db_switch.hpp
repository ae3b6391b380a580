// Reaching another MariaDB/MySQL database while the server runs: testing its settings
// (creating the database on request) and opening a pool on it ready to be installed. The
// swap itself is the store handle's (store/db_switch.hpp).
//
// Every connection goes through the MariaDB driver with its per-connection set-up (utf8mb4,
// utf8mb4_unicode_ci); host, user and password travel as separate fields. "localhost" is
// dialled as 127.0.0.1 and port 0 as 3306. The password is never logged or put in an error.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "sql/connect.hpp"
#include "sql/pool.hpp"
#include "util/result.hpp"

namespace qv::sql {

struct DBSettings {
    std::string Host;
    int64_t Port = 0;  // 0: 3306
    std::string Name;
    std::string User;
    std::string Pass;
};

// What a pool on `s` is reported as (the port as given).
PoolInfo InfoOf(const DBSettings& s);

// How long a switch waits for a target's answer while the current store takes no write: a
// target that stops answering fails the switch within this time and a little more.
inline constexpr std::chrono::seconds kTargetAnswerLimit{8};

// A pool on `s` with the given limits; no connection is made yet. Each connection waits at most
// `answerLimit` to connect and for each answer (30 s: the store's own pools).
Result<std::shared_ptr<Pool>> OpenMySQL(const DBSettings& s, PoolLimits limits,
                                        std::chrono::seconds answerLimit = std::chrono::seconds(30));

// Pings on a task of its own; after `limit` the error is "connection timed out after 15s"
// (with the limit's seconds) and the late answer is dropped.
Status pingWithTimeout(Pool& pool, std::chrono::milliseconds limit = std::chrono::seconds(15));

// CREATE DATABASE IF NOT EXISTS with the name's backticks removed, utf8mb4 / utf8mb4_unicode_ci,
// on a connection without a default database.
Status createDatabase(const DBSettings& s);

// Errors: "host and user are required", "database name is required", the client's error,
// "connection timed out after 15s", "database %q does not exist and could not be created: …".
Status TestConnection(const DBSettings& s, bool createIfMissing);

// The pool the live switch installs: 25 open, 10 idle, 5 minute lifetime, pinged, with the
// schema applied and the kept values (label counts and the like) made again and refilled.
// `copied`: the target was prepared and filled by a table copy and its kept values rearmed
// (rearmKeptValues) meanwhile, so the pool is only pinged, for at most kTargetAnswerLimit.
// Errors: "open: …", "connect: …", "schema could not be applied to "<name>" (check the user's
// CREATE privilege): …".
Result<std::shared_ptr<Pool>> PrepareSwitchPool(const DBSettings& s, bool copied = false);

}  // namespace qv::sql
