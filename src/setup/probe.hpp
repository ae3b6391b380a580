// What the set-up wizard checks before it writes setup.json: that the chosen database opens and
// answers, that it can hold the tables, and that a mail server accepts a connection. Nothing
// here keeps a connection open or reads anything the far side sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::setup {

struct DatabaseTarget {
    bool sqlite = false;
    std::string file;  // SQLite
    std::string host, name, user, password;
    int64_t port = 3306;
};

// The chosen database, opened and answering one query; closed when it goes.
class Database {
public:
    // Fails with the driver's error when it cannot be opened or does not answer, so that an
    // unreachable server or a refused login shows in the wizard, not after the restart.
    static Result<Database> Open(const DatabaseTarget& target);
    ~Database();
    Database(Database&&) noexcept = default;
    Database& operator=(Database&&) noexcept = default;

    // Applies the schema of the database's dialect (sql::ApplySchema).
    Status CreateTables();

private:
    explicit Database(std::shared_ptr<sql::Pool> pool) : pool_(std::move(pool)) {}
    std::shared_ptr<sql::Pool> pool_;
};

// Whether a TCP connection to host:port opens within the deadline: "Host not found" or
// "Connection failed" otherwise.
Status ProbeServer(const std::string& host, int64_t port, std::chrono::milliseconds deadline);

}  // namespace qv::setup
