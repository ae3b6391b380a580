// Opening the store at start-up. Connect picks the engine by DBName, opens the shared pool
// (sql/store.hpp), applies the schema of its dialect and runs the start-up steps; nothing
// here stops the start except a store that cannot be opened or reached.
//
// Called once per process, before any other use of the store and before other threads use it.
#pragma once

#include <chrono>
#include <functional>

#include "config/env.hpp"
#include "util/result.hpp"

namespace qv::config {
class Config;
}

namespace qv::sql {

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
Status Connect(const config::Config& cfg, const ConnectOptions& opts = {});

// SQLitePath (or "quorvane.db" when empty), then schema, missing columns, time normaliser and
// guide-note seed. Error: "failed to connect to SQLite: …".
Status connectSQLite(const config::Config& cfg, const ConnectOptions& opts = {});

// DBHost ("localhost" dialled as 127.0.0.1), DBPort, DBUser, DBPass, DBName; pings until the
// server answers, then schema and guide-note seed. Errors: "failed to open DB: …",
// "failed to connect to DB after 30s: …" (around the last ping error).
Status connectMySQL(const config::Config& cfg, const ConnectOptions& opts = {});

// The guide-note seed that connecting runs after the schema steps; set by the notes subsystem
// before Connect. It must not fail its caller: it logs its own problems. Empty: nothing runs.
void setSeedMarkdownGuideNote(std::function<void()> seed);
void SeedMarkdownGuideNote();

}  // namespace qv::sql
