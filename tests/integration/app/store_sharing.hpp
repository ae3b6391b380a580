// The core's SQLite store used by other processes at the same time, as people do: the sqlite3
// shell, a backup tool, the local-mode chat window. Writers create contacts through the core's
// API and remember every one the core acknowledged; the store is then read from outside.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "integration/http/test_client.hpp"

namespace qv::desktop::coretest {

// One statement on a connection of its own, opened and closed around it: what another process
// does. `params` are bound to its placeholders in order. The first column of each row, as text.
inline std::vector<std::string> outsideQuery(const std::string& dbPath, const std::string& sql,
                                             const std::vector<std::string>& params = {}) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        const std::string err = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw std::runtime_error("open " + dbPath + ": " + err);
    }
    sqlite3_busy_timeout(db, 10000);
    std::vector<std::string> rows;
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    for (size_t i = 0; rc == SQLITE_OK && i < params.size(); ++i)
        rc = sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
    while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(st, 0);
        rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        rc = SQLITE_OK;
    }
    const std::string err = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (rc != SQLITE_DONE) throw std::runtime_error(sql + ": " + err);
    return rows;
}

// The contact addresses the store holds for `owner`, read from outside.
inline std::set<std::string> storedContacts(const std::string& dbPath, const std::string& owner) {
    auto rows = outsideQuery(dbPath, "SELECT contact_email FROM contacts WHERE email = ?", {owner});
    return {rows.begin(), rows.end()};
}

// PRAGMA integrity_check's answer ("ok" when sound).
inline std::string integrityOf(const std::string& dbPath) {
    auto rows = outsideQuery(dbPath, "PRAGMA integrity_check");
    std::string all;
    for (const auto& r : rows) all += (all.empty() ? "" : "; ") + r;
    return all;
}

// Threads creating contacts through the core until stopped. `acknowledged` holds every address
// the core answered 200 for; `serverErrors` counts 5xx answers and failed exchanges.
class ContactWriters {
public:
    ContactWriters(uint16_t port, std::vector<std::pair<std::string, std::string>> headers, int threads,
                   std::string tag)
        : port_(port), headers_(std::move(headers)), tag_(std::move(tag)) {
        for (int t = 0; t < threads; ++t) threads_.emplace_back([this, t] { run(t); });
    }
    ~ContactWriters() { stop(); }

    // Called from a writer thread after every `every` acknowledged writes in all.
    void onEvery(int every, std::function<void()> hook) {
        std::lock_guard lock(mu_);
        every_ = every;
        hook_ = std::move(hook);
    }
    void stop() {
        stopping_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    size_t count() const {
        std::lock_guard lock(mu_);
        return acknowledged_.size();
    }
    std::set<std::string> acknowledged() const {
        std::lock_guard lock(mu_);
        return acknowledged_;
    }
    int serverErrors() const { return serverErrors_; }
    std::string firstError() const {
        std::lock_guard lock(mu_);
        return firstError_;
    }

private:
    void run(int t) {
        for (int i = 0; !stopping_; ++i) {
            const std::string address = tag_ + "-" + std::to_string(t) + "-" + std::to_string(i) + "@contacts.test";
            auto r = qv::testing::fetch(port_, "POST", "/api/contacts/create", headers_,
                                        "{\"contact_email\":\"" + address + "\",\"contact_name\":\"W\"}");
            std::function<void()> hook;
            {
                std::lock_guard lock(mu_);
                if (r.status == 200) {
                    acknowledged_.insert(address);
                    if (every_ > 0 && acknowledged_.size() % every_ == 0) hook = hook_;
                } else if (r.status == 0 || r.status >= 500) {
                    if (serverErrors_++ == 0) firstError_ = std::to_string(r.status) + " " + r.body;
                }
            }
            if (hook) hook();
        }
    }

    uint16_t port_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string tag_;
    mutable std::mutex mu_;
    std::set<std::string> acknowledged_;
    std::string firstError_;
    std::atomic<int> serverErrors_{0};
    int every_ = 0;
    std::function<void()> hook_;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

}  // namespace qv::desktop::coretest
