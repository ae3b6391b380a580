/*
 * Runs each account's synchronisation on its own thread, with accounts_ barring a second run and
 * tasks_ keeping the threads until they are reaped or joined.
 */
#include "mail/sync/background_syncs.hpp"

namespace qv::mail::sync {

BackgroundSyncs::BackgroundSyncs(Run run) : run_(std::move(run)) {}

BackgroundSyncs::~BackgroundSyncs() {
    std::vector<Task> tasks;
    {
        std::lock_guard lock(mu_);
        closing_ = true;
        // Taken out under the lock but joined after it is released, since each ending run needs
        // mu_ to finish.
        tasks.swap(tasks_);
    }
    for (Task& t : tasks) t.thread.request_stop();
    // Each jthread joins as the vector goes.
}

void BackgroundSyncs::reapFinished() {
    // A set flag means the thread has finished its locked section, so joining it here under mu_
    // cannot deadlock.
    std::erase_if(tasks_, [](const Task& t) { return *t.done; });
}

bool BackgroundSyncs::start(const std::string& email, std::string password, std::function<void(Status)> done) {
    std::lock_guard lock(mu_);
    if (closing_ || !accounts_.insert(email).second) return false;
    reapFinished();
    auto finished = std::make_shared<bool>(false);
    tasks_.push_back(Task{
        std::jthread([this, email, pw = std::move(password), done = std::move(done), finished](std::stop_token stop) {
            Status st = run_ ? run_(email, pw, stop) : Status(Error("full synchronisation unavailable"));
            // Called without mu_ held but before the account is freed: a start for the same
            // account from inside it returns false.
            if (done) done(st);
            std::lock_guard lock(mu_);
            accounts_.erase(email);
            *finished = true;
            idle_.notify_all();
        }),
        finished});
    return true;
}

bool BackgroundSyncs::running(std::string_view email) const {
    std::lock_guard lock(mu_);
    return accounts_.find(email) != accounts_.end();
}

void BackgroundSyncs::waitIdle() const {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return accounts_.empty(); });
}

}  // namespace qv::mail::sync
