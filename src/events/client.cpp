#include "events/client.hpp"

#include <atomic>
#include <chrono>

#include "http/stream.hpp"

namespace qv::events {
namespace {

// Nanoseconds alone repeat on coarse clocks and under bursts; the IDs must not, because
// log lines and unsubscription rely on them naming one stream.
int64_t uniqueNanos() {
    static std::atomic<int64_t> last{0};
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    int64_t prev = last.load(std::memory_order_relaxed);
    int64_t next;
    do {
        next = now > prev ? now : prev + 1;
    } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
    return next;
}

}  // namespace

Client::Client(std::string email, std::shared_ptr<http::Stream> events, bool held)
    : ID(email + "-" + std::to_string(uniqueNanos())),
      Email(std::move(email)),
      events_(std::move(events)),
      holding_(held) {}

Client::Offer Client::offer(std::string frame) {
    std::lock_guard lk(mu_);
    if (!events_->isOpen()) return Offer::Closed;
    if (holding_) {
        if (held_.size() >= kQueueSize) return Offer::Dropped;
        held_.push_back(std::move(frame));
        return Offer::Queued;
    }
    // Only the I/O thread takes frames out meanwhile, so the count cannot grow behind our back.
    if (events_->queued() >= kQueueSize) return Offer::Dropped;
    switch (events_->push(std::move(frame))) {
        case http::Stream::Push::Queued:
            return Offer::Queued;
        case http::Stream::Push::Full:
            return Offer::Dropped;
        case http::Stream::Push::Closed:
            break;
    }
    return Offer::Closed;
}

bool Client::write(std::string frame) { return events_->push(std::move(frame)) == http::Stream::Push::Queued; }

void Client::release() {
    std::lock_guard lk(mu_);
    if (!holding_) return;
    holding_ = false;
    for (auto& f : held_) {
        if (events_->push(std::move(f)) == http::Stream::Push::Closed) break;
    }
    held_.clear();
    held_.shrink_to_fit();
}

void Client::close() {
    {
        std::lock_guard lk(mu_);
        held_.clear();
    }
    events_->close();
}

bool Client::isOpen() const { return events_->isOpen(); }

size_t Client::queued() const {
    std::lock_guard lk(mu_);
    return held_.size() + events_->queued();
}

}  // namespace qv::events
