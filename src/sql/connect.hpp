// Opening the store at start-up. Connect picks the engine by DBName, opens a pool, applies the
// schema of its dialect and runs the start-up steps; nothing here stops the start except a store
// that cannot be opened or reached. The caller installs the pool in its store handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/env.hpp"
#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::config {
class Config;
}

namespace qv::sql {

// What a pool is connected to, never with the password.
struct PoolInfo {
    std::string Host;  // "sqlite", or DBHost as configured
    int64_t Port = 0;
    std::string Name;  // the SQLite file path, or DBName
    std::string User;
};

struct Connected {
    std::shared_ptr<Pool> pool;
    PoolInfo target;
    // The store held no table before this connect: it was born at the newest schema, so the
    // one-time migrations have nothing to convert.
    bool created = false;
};

struct ConnectOptions {
    // The first MariaDB/MySQL connection: this many pings, with this wait after each failure
    // (also after the last).
    int attempts = 15;
    std::chrono::milliseconds retryDelay{2000};
    // How to wait; the thread sleeps when unset.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Where SKIP_TIME_NORMALIZE is read.
    config::EnvLookup env = config::processEnv();
};

// SQLite when DBName is exactly "sqlite", else MariaDB/MySQL.
Result<Connected> Connect(const config::Config& cfg, const ConnectOptions& opts = {});

// SQLitePath (or "quorvane.db" when empty), then schema, missing columns, time normaliser and
// guide-note seed. Error: "failed to connect to SQLite: …".
Result<Connected> connectSQLite(const config::Config& cfg, const ConnectOptions& opts = {});

// DBHost ("localhost" dialled as 127.0.0.1), DBPort, DBUser, DBPass, DBName; pings until the
// server answers, then schema and guide-note seed. Errors: "failed to open DB: …",
// "failed to connect to DB after 30s: …" (around the last ping error).
Result<Connected> connectMySQL(const config::Config& cfg, const ConnectOptions& opts = {});

// The guide-note seed that connecting runs after the schema steps; set by the notes subsystem
// before Connect. It must not fail its caller: it logs its own problems. Empty: nothing runs.
void setSeedMarkdownGuideNote(std::function<void(Pool&)> seed);
void SeedMarkdownGuideNote(Pool& pool);

}  // namespace qv::sql
