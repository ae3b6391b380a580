// Full synchronisations run in the background for sign-in, password re-entry and the sync
// route: each on a thread of its own, at most one per account at a time. Destroying the
// runner stops the running ones at their next message and waits for them, so none outlives
// the store or the server it works on. The password is handed to the run, never logged.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/result.hpp"

namespace qv::mail::sync {

class BackgroundSyncs {
public:
    // One full synchronisation of the account; it ends early, with an error, once `stop` fires.
    using Run = std::function<Status(const std::string& email, const std::string& password, std::stop_token stop)>;

    explicit BackgroundSyncs(Run run);
    ~BackgroundSyncs();
    BackgroundSyncs(const BackgroundSyncs&) = delete;
    BackgroundSyncs& operator=(const BackgroundSyncs&) = delete;

    // Starts a run and returns at once; false (and nothing started) while the account already
    // has one. `done`, when given, receives the outcome on the run's thread.
    bool start(const std::string& email, std::string password, std::function<void(Status)> done = {});
    bool running(std::string_view email) const;
    // Waits until no run is going.
    void waitIdle() const;

private:
    void reapFinished();  // with mu_ held

    struct Task {
        std::jthread thread;
        std::shared_ptr<bool> done;  // guarded by mu_
    };
    const Run run_;
    mutable std::mutex mu_;  // guards everything below
    mutable std::condition_variable idle_;
    std::set<std::string, std::less<>> accounts_;
    std::vector<Task> tasks_;
    bool closing_ = false;
};

}  // namespace qv::mail::sync
