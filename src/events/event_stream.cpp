#include "events/event_stream.hpp"

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "events/client.hpp"
#include "events/event.hpp"
#include "events/heartbeats.hpp"
#include "events/hub.hpp"
#include "http/reply.hpp"
#include "http/stream.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace qv::events {
namespace {

constexpr std::string_view kOpeningFrame = "retry: 3000\nevent: connected\ndata: {\"type\":\"connected\"}\n\n";
constexpr std::string_view kAuthExpiredFrame = "event: auth_expired\ndata: {\"type\":\"auth_expired\"}\n\n";
constexpr std::string_view kHeartbeatFrame = ": heartbeat\n\n";
constexpr int64_t kCatchUpLimit = 50;

// An optional sign and digits from the start; anything else counts as 0, trailing text is
// ignored, and a number too large for 64 bits stops at the largest one.
int64_t parseLastId(std::string_view s) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const size_t digits = i;
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        const int d = s[i] - '0';
        v = v > (INT64_MAX - d) / 10 ? INT64_MAX : v * 10 + d;
    }
    if (i == digits) return 0;
    return negative ? -v : v;
}

}  // namespace

class EventStreams::Impl : public std::enable_shared_from_this<EventStreams::Impl> {
public:
    struct Conn {
        uint64_t key = 0;
        std::shared_ptr<Client> client;
        SessionCheck verifier;
        Subscription sub;  // cancelled by whoever takes the Conn out of the registry
    };

    Impl(Hub& hub, StreamOptions opts)
        : hub_(hub),
          opts_(std::move(opts)),
          beats_(opts_.heartbeats ? opts_.heartbeats : std::make_shared<Heartbeats>(opts_.heartbeat)),
          ownBeats_(!opts_.heartbeats) {}

    ~Impl() { shutdown(); }

    void shutdown() {
        std::map<uint64_t, std::shared_ptr<Conn>> conns;
        std::set<uint64_t> keys;
        {
            std::lock_guard lk(mu_);
            stopped_ = true;
            conns.swap(conns_);
            keys.swap(beatKeys_);
        }
        // The ticks use this object without holding it: none may run once this returns. The
        // beats never own the Impl, so this never runs on the heartbeat thread itself.
        if (ownBeats_) beats_->stop();
        else
            for (uint64_t k : keys) beats_->cancel(k);
        for (auto& [key, c] : conns) c->sub.cancel();
    }

    void handle(http::ResponseWriter& w, const http::Request& r, const std::string& email, SessionCheck verifier);

    size_t open() const {
        std::lock_guard lk(mu_);
        return conns_.size();
    }

    const StreamOptions& options() const { return opts_; }

private:
    std::vector<std::string> addressesFor(const std::string& email) {
        std::vector<std::string> out{email};
        if (!opts_.delegators) return out;
        auto ds = opts_.delegators(email);
        if (!ds) {
            log::printf("[sse] Failed to load delegators for {}: {}", email, ds.error().message);
            return out;
        }
        for (auto& d : *ds)
            if (!d.empty() && d != email) out.push_back(std::move(d));
        return out;
    }

    // The missed new_message frames as one block, newest first; empty when there are none.
    std::string catchUp(const std::string& email, const http::Request& r) {
        std::string mailbox(r.query().get("mailbox"));
        if (mailbox.empty()) mailbox = "inbox";
        const int64_t lastId = parseLastId(r.query().get("lastId"));
        if (lastId <= 0) return {};
        if (!opts_.missedMail) return {};
        auto msgs = opts_.missedMail(email, mailbox, lastId, kCatchUpLimit);
        if (!msgs) {
            log::printf("[sse] Catch-up for {}: {}", email, msgs.error().message);
            return {};
        }
        if (msgs->empty()) return {};
        std::string out;
        for (const auto& m : *msgs) out += frame("new_message", m);
        log::printf("[sse] Catch-up: sent {} missed messages to {} (lastId={})", msgs->size(), email, lastId);
        return out;
    }

    // False when the registry is shut down; the caller then ends the stream itself.
    bool add(const std::shared_ptr<Conn>& c) {
        std::lock_guard lk(mu_);
        if (stopped_) return false;
        c->key = ++lastKey_;
        conns_.emplace(c->key, c);
        return true;
    }

    // The stream's keep-alive ticks, on the shared heartbeat thread, until it ends.
    // A tick that finds its stream gone (or ends it) unregisters itself, so the keys left are
    // those of open streams and of streams that ended since their last tick.
    void schedule(uint64_t key) {
        std::lock_guard lk(mu_);
        if (stopped_) return;
        const uint64_t beatKey = beats_->add([this, key] {
            std::shared_ptr<Conn> c;
            {
                std::lock_guard lk(mu_);
                if (auto it = conns_.find(key); it != conns_.end()) c = it->second;
            }
            const bool alive = c && beat(*c);
            if (!alive) forget(key);
            return alive;
        });
        beatKeys_.insert(beatKey);
        tickKeys_[key] = beatKey;
    }

    void forget(uint64_t key) {
        std::lock_guard lk(mu_);
        if (auto it = tickKeys_.find(key); it != tickKeys_.end()) {
            beatKeys_.erase(it->second);
            tickKeys_.erase(it);
        }
    }

    std::shared_ptr<Conn> take(uint64_t key) {
        std::lock_guard lk(mu_);
        auto it = conns_.find(key);
        if (it == conns_.end()) return nullptr;
        auto c = std::move(it->second);
        conns_.erase(it);
        return c;
    }

    void ended(uint64_t key, const std::string& id, http::StreamEnd how) {
        if (how != http::StreamEnd::Finished) log::printf("[sse] Client {} disconnected", id);
        if (auto c = take(key)) c->sub.cancel();
    }

    // One tick of one stream; false when the stream ended.
    bool beat(Conn& c) {
        if (!c.client->isOpen()) return false;
        if (c.verifier) {
            bool valid = false;
            try {
                auto r = c.verifier();
                if (r) valid = *r;
                else log::printf("[sse] Client {}: session check failed: {}", c.client->ID, r.error().message);
            } catch (const std::exception& e) {
                log::printf("[sse] Client {}: session check failed: {}", c.client->ID, e.what());
            }
            if (!valid) {
                log::printf("[sse] Client {}: session expired, closing stream", c.client->ID);
                c.client->write(std::string(kAuthExpiredFrame));
                if (auto mine = take(c.key)) mine->sub.cancel();
                return false;
            }
        }
        // Frames still waiting show the stream is stalled; a heartbeat behind them adds nothing.
        if (c.client->events()->queued() == 0) c.client->write(std::string(kHeartbeatFrame));
        return true;
    }

    Hub& hub_;
    StreamOptions opts_;
    mutable std::mutex mu_;  // guards conns_, beatKeys_, tickKeys_, lastKey_ and stopped_
    std::map<uint64_t, std::shared_ptr<Conn>> conns_;
    std::set<uint64_t> beatKeys_;            // the scheduler's keys of this object's ticks
    std::map<uint64_t, uint64_t> tickKeys_;  // stream key → its tick's key
    uint64_t lastKey_ = 0;
    bool stopped_ = false;
    const std::shared_ptr<Heartbeats> beats_;
    const bool ownBeats_;
};

void EventStreams::Impl::handle(http::ResponseWriter& w, const http::Request& r, const std::string& email,
                                SessionCheck verifier) {
    if (email.empty()) return http::writeError(w, 401, "Unauthorized");

    w.header().set("Content-Type", "text/event-stream");
    w.header().set("Cache-Control", "no-cache");
    w.header().set("Connection", "keep-alive");
    w.header().set("X-Accel-Buffering", "no");
    auto stream = w.startStream(Client::kQueueSize + Client::kControlRoom);

    // Held until the catch-up is queued, so live events that arrive meanwhile follow it.
    auto conn = std::make_shared<Conn>();
    conn->client = std::make_shared<Client>(email, stream, /*held=*/true);
    conn->verifier = std::move(verifier);
    conn->sub = hub_.subscribe(conn->client, addressesFor(email));
    if (!add(conn)) {
        conn->sub.cancel();
        return;
    }
    // Every way the stream ends (client gone, server stopping, a failure below, our own close)
    // passes here and unsubscribes.
    stream->onClose([weak = weak_from_this(), key = conn->key, id = conn->client->ID](http::StreamEnd how) {
        if (auto self = weak.lock()) self->ended(key, id, how);
    });

    conn->client->write(std::string(kOpeningFrame));
    if (std::string missed = catchUp(email, r); !missed.empty()) conn->client->write(std::move(missed));
    conn->client->release();
    schedule(conn->key);
}

EventStreams::EventStreams(Hub& hub, StreamOptions opts) : impl_(std::make_shared<Impl>(hub, std::move(opts))) {}

EventStreams::~EventStreams() { impl_->shutdown(); }

void EventStreams::HandleSSE(http::ResponseWriter& w, const http::Request& r, const std::string& email,
                             SessionCheck verifier) {
    impl_->handle(w, r, email, std::move(verifier));
}

void EventStreams::serve(const http::Request& r, http::ResponseWriter& w) {
    const auto& o = impl_->options();
    const std::string email = o.account ? o.account(r) : std::string();
    SessionCheck verifier;
    if (!email.empty() && o.session) verifier = o.session(r);
    impl_->handle(w, r, email, std::move(verifier));
}

size_t EventStreams::openStreams() const { return impl_->open(); }

http::Handler NewEventStreamHandler(Hub& hub, StreamOptions opts) {
    auto streams = std::make_shared<EventStreams>(hub, std::move(opts));
    return [streams](http::Request& r, http::ResponseWriter& w) { streams->serve(r, w); };
}

}  // namespace qv::events
