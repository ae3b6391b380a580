/*
 * Keeps a list of threads to join and gives loops a sleep that a stop token can cut short.
 */
#include "app/background.hpp"

#include <condition_variable>

namespace qv::app {

bool sleepFor(std::stop_token st, std::chrono::milliseconds d) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // The predicate stays false, so a spurious wake-up never ends the wait early.
    cv.wait_for(lk, st, d, [] { return false; });
    return !st.stop_requested();
}

void Background::spawn(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    threads_.emplace_back(std::move(fn));
}

void Background::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(mu_);
        // Emptying the list first lets the joins run without holding mu_.
        threads.swap(threads_);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

}  // namespace qv::app
