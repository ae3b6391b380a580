/*
 * Tries out what the set-up wizard was given. Database::Open hands out an object only after the
 * pool has answered a ping; that object then owns the pool, runs CreateTables on it and closes it
 * when destroyed. ProbeServer stands apart from this: it resolves the host and tries its addresses
 * in turn until one accepts a TCP connection.
 */
#include "setup/probe.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "sql/mysql.hpp"
#include "sql/pool.hpp"
#include "sql/schema.hpp"
#include "sql/sqlite.hpp"
#include "util/name_lookup.hpp"

namespace qv::setup {

Result<Database> Database::Open(const DatabaseTarget& target) {
    Result<std::shared_ptr<sql::Pool>> pool = Error("no database");
    if (target.sqlite) {
        pool = sql::sqlitedb::Connect(target.file);
    } else {
        sql::mysqldb::Target t;
        t.host = target.host;
        t.port = target.port;
        t.user = target.user;
        t.password = target.password;
        t.database = target.name;
        t.connectTimeout = std::chrono::seconds(10);
        t.readTimeout = std::chrono::seconds(30);
        pool = sql::mysqldb::Open(t);
    }
    if (!pool) return pool.error();
    // No Database owns the pool yet, so a failed ping has to close it here.
    if (Status st = (*pool)->ping(); !st) {
        (*pool)->close();
        return st.error();
    }
    return Database(std::move(pool).value());
}

Database::~Database() {
    // A Database that was moved from holds a null pool and has nothing to close.
    if (pool_) pool_->close();
}

Status Database::CreateTables() { return sql::ApplySchema(*pool_); }

Status ProbeServer(const std::string& host, int64_t port, std::chrono::milliseconds deadline) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0 || !res)
        return Error("Host not found", rc != 0 ? util::lookupFailureKind(rc) : ErrorKind::NameNotFound);
    // Frees the address list on both ways out of the loop below.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
    for (addrinfo* a = res; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        bool ok = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        // The socket is non-blocking, so a connect that is still under way reports EINPROGRESS,
        // and poll does the waiting, limited by the deadline.
        if (!ok && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(deadline.count())) == 1) {
                int err = 0;
                socklen_t len = sizeof err;
                // A refused connection makes the socket writable too, so only SO_ERROR tells
                // success from failure.
                ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
        }
        ::close(fd);
        if (ok) return Status::Ok();
    }
    return Error("Connection failed");
}

}  // namespace qv::setup
