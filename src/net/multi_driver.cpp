/*
 * Waits for the sockets and timers of several curl multi handles in a single poll() and passes
 * what happened back to curl. curl states its wishes through onSocket and onTimer, which only
 * record them in sockets_ and in the Handle's due time; waitAndAct() turns these into a poll set
 * and a wait, then calls curl_multi_socket_action, during which curl may call both again. Apart
 * from wake(), which only writes to the eventfd, the methods work on unlocked state.
 */
#include "net/multi_driver.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace qv::net {

using SteadyClock = std::chrono::steady_clock;

// curl holds a raw pointer to this as callback data, so it is kept behind a unique_ptr and its
// address stays put until close().
struct MultiDriver::Handle {
    MultiDriver* driver;
    CURLM* multi;
    std::optional<SteadyClock::time_point> due;  // when curl wants its timeout action
};

MultiDriver::MultiDriver() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (wakeFd_ < 0) throw std::runtime_error("net: eventfd failed");
}

MultiDriver::~MultiDriver() {
    while (!handles_.empty()) close(handles_.begin()->first);
    ::close(wakeFd_);
}

int MultiDriver::onSocket(CURL*, curl_socket_t fd, int what, void* handle, void*) {
    auto* h = static_cast<Handle*>(handle);
    if (what == CURL_POLL_REMOVE) h->driver->sockets_.erase(fd);
    else h->driver->sockets_[fd] = Watch{h->multi, what};
    return 0;
}

int MultiDriver::onTimer(CURLM*, long timeoutMs, void* handle) {
    auto* h = static_cast<Handle*>(handle);
    if (timeoutMs < 0) h->due.reset();
    else h->due = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    return 0;
}

CURLM* MultiDriver::open() {
    CURLM* multi = curl_multi_init();
    if (!multi) throw std::runtime_error("net: curl_multi_init failed");
    auto h = std::make_unique<Handle>(Handle{this, multi, std::nullopt});
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &MultiDriver::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, h.get());
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &MultiDriver::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, h.get());
    handles_.emplace(multi, std::move(h));
    return multi;
}

void MultiDriver::close(CURLM* multi) {
    auto it = handles_.find(multi);
    if (it == handles_.end()) return;
    // The callbacks may still fire while curl closes the handle's connections.
    curl_multi_cleanup(multi);
    std::erase_if(sockets_, [multi](const auto& s) { return s.second.multi == multi; });
    // Last, because the callbacks run by the cleanup still use the Handle.
    handles_.erase(it);
}

// The eventfd counts, so a wake sent before the poll starts still ends it, and several wakes
// before one read merge into one.
void MultiDriver::wake() {
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

void MultiDriver::waitAndAct(std::chrono::milliseconds cap) {
    auto now = SteadyClock::now();
    auto wait = cap;
    for (auto& [multi, h] : handles_) {
        if (!h->due) continue;
        // Rounded up: waking a little early would only spin until the timer is due.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*h->due - now);
        // An overdue timer gives 0 and not a negative wait, which poll() would take as no limit.
        wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
    }
    std::vector<pollfd> fds;
    fds.reserve(sockets_.size() + 1);
    fds.push_back({wakeFd_, POLLIN, 0});
    for (auto& [fd, w] : sockets_) {
        // CURL_POLL_INOUT is 3, the bits of IN (1) and OUT (2) together, so both tests hold for
        // it.
        short events = 0;
        if (w.what & CURL_POLL_IN) events |= POLLIN;
        if (w.what & CURL_POLL_OUT) events |= POLLOUT;
        fds.push_back({fd, events, 0});
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) > 0) {
        if (fds[0].revents & POLLIN) {
            uint64_t n;
            (void)!::read(wakeFd_, &n, sizeof n);
        }
        int running = 0;
        for (size_t i = 1; i < fds.size(); ++i) {
            const short re = fds[i].revents;
            if (!re) continue;
            // An earlier action may have closed this socket (and the number may be reused).
            auto it = sockets_.find(fds[i].fd);
            if (it == sockets_.end()) continue;
            int flags = 0;
            if (re & (POLLIN | POLLHUP)) flags |= CURL_CSELECT_IN;
            if (re & POLLOUT) flags |= CURL_CSELECT_OUT;
            if (re & (POLLERR | POLLNVAL)) flags |= CURL_CSELECT_ERR;
            curl_multi_socket_action(it->second.multi, fds[i].fd, flags, &running);
        }
    }
    now = SteadyClock::now();
    int running = 0;
    // The actions may change due and sockets_ but not handles_, so the walk stays valid; closing a
    // handle from inside a curl callback would break it.
    for (auto& [multi, h] : handles_) {
        if (!h->due || *h->due > now) continue;
        h->due.reset();  // the action may set a new one
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
}

}  // namespace qv::net
