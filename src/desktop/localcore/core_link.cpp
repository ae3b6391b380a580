/*
 * Keeps a current core record up to date from one background thread. The thread wakes on the ping
 * interval, a suspicion or the stop flag, probes the core outside the lock, and on failure swaps
 * in the record from ensure before telling the owner.
 */
#include "desktop/localcore/core_link.hpp"

#include "util/log.hpp"

namespace qv::desktop {

CoreLink::CoreLink(localcore::Info current, std::function<void(const localcore::Info&)> onReplaced, Options opts)
    : opts_(std::move(opts)), onReplaced_(std::move(onReplaced)), current_(std::move(current)) {
    thread_ = std::thread([this] { loop(); });
}

CoreLink::~CoreLink() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void CoreLink::Suspect() {
    {
        std::lock_guard lk(mu_);
        suspect_ = true;
    }
    wake_.notify_all();
}

localcore::Info CoreLink::current() {
    std::lock_guard lk(mu_);
    return current_;
}

void CoreLink::loop() {
    std::unique_lock lk(mu_);
    for (;;) {
        wake_.wait_for(lk, opts_.pingEvery, [this] { return stop_ || suspect_; });
        if (stop_) return;
        // Cleared before the check, so a suspicion raised during it survives and causes another
        // round at once.
        suspect_ = false;
        // check() locks mu_ itself, so holding it here would deadlock; unlocked, onReplaced_ may
        // also call current().
        lk.unlock();
        check();  // the tick is the keep-alive ping; a suspicion asks the same question sooner
        lk.lock();
    }
}

void CoreLink::check() {
    const localcore::Info was = current();
    if (opts_.alive(was)) return;
    log::printf("[suite] local core on port {} does not answer — starting or finding another", was.port);
    auto next = opts_.ensure();
    if (!next) {
        log::printf("[suite] local core: {}", next.error().message);
        return;  // the next tick or suspicion tries again
    }
    {
        std::lock_guard lk(mu_);
        current_ = *next;
    }
    log::printf("[suite] local core now on port {} (pid {})", next->port, next->pid);
    onReplaced_(*next);
}

}  // namespace qv::desktop
