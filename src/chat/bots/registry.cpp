/*
 * Holds one live stream per bot and queues event frames and pings on it. A stream registered as
 * held collects its events in Conn::pending until release() flushes them behind the replay.
 * Callers look the entry up under the table lock, let that go, and then take the entry's own lock
 * to push. A false from pushBotEvent() means the event was not taken and the caller must find
 * another way.
 */
#include "chat/bots/registry.hpp"

#include <vector>

#include "chat/bots/payload.hpp"
#include "http/stream.hpp"

namespace qv::chat::bots {

struct BotStreamRegistry::Conn {
    std::mutex mu;  // serialises puts, so the unread bound holds
    std::shared_ptr<http::Stream> stream;
    KeyCheck check;
    bool held = false;
    std::vector<std::pair<int64_t, std::string>> pending;  // message id and frame, while held
    int64_t replayedUpTo = 0;                              // events up to this id came by the replay
};

void BotStreamRegistry::registerBotStream(const std::string& botEmail, std::shared_ptr<http::Stream> stream,
                                          KeyCheck check, bool held) {
    auto conn = std::make_shared<Conn>();
    conn->stream = std::move(stream);
    conn->check = std::move(check);
    conn->held = held;
    std::unique_lock lk(mu_);
    auto& slot = streams_[botEmail];
    // The replaced stream's owner may still call unregisterBotStream() later; the pointer
    // comparison there keeps that from removing the new entry.
    if (slot) slot->stream->close();
    slot = std::move(conn);
}

void BotStreamRegistry::unregisterBotStream(const std::string& botEmail, const std::shared_ptr<http::Stream>& stream) {
    std::unique_lock lk(mu_);
    auto it = streams_.find(botEmail);
    if (it != streams_.end() && it->second->stream == stream) streams_.erase(it);
}

bool BotStreamRegistry::HasBotStream(const std::string& botEmail) const {
    std::shared_lock lk(mu_);
    return streams_.count(botEmail) > 0;
}

bool BotStreamRegistry::pushBotEvent(const std::string& botEmail, const BotWebhookPayload& payload) {
    std::shared_ptr<Conn> conn;
    {
        std::shared_lock lk(mu_);
        auto it = streams_.find(botEmail);
        if (it == streams_.end()) return false;
        // The shared pointer keeps the entry alive once the table lock is gone, even if the bot is
        // unregistered meanwhile.
        conn = it->second;
    }
    std::lock_guard lk(conn->mu);
    if (!conn->stream->isOpen()) return false;
    // A notification that arrives after the replay already wrote its message.
    if (payload.MessageID > 0 && payload.MessageID <= conn->replayedUpTo) return true;
    if (conn->held) {
        if (conn->pending.size() >= kBotStreamQueue) return false;
        conn->pending.emplace_back(payload.MessageID, eventFrame(payload));
        return true;
    }
    // The count and the push happen under conn->mu, so two pushes cannot both see 63 and exceed
    // the bound.
    if (conn->stream->queued() >= kBotStreamQueue) return false;
    return conn->stream->push(eventFrame(payload)) == http::Stream::Push::Queued;
}

void BotStreamRegistry::release(const std::string& botEmail, const std::shared_ptr<http::Stream>& stream,
                                int64_t replayedUpTo) {
    std::shared_ptr<Conn> conn;
    {
        std::shared_lock lk(mu_);
        auto it = streams_.find(botEmail);
        if (it == streams_.end() || it->second->stream != stream) return;
        conn = it->second;
    }
    std::lock_guard lk(conn->mu);
    conn->replayedUpTo = replayedUpTo;
    // After a replay up to 40, a held event 39 is dropped and 41 is pushed. The hold ends only
    // after this loop, under the same lock, so a new live event cannot overtake the held ones.
    for (auto& [id, frame] : conn->pending)
        if (id <= 0 || id > replayedUpTo) (void)conn->stream->push(std::move(frame));
    conn->pending.clear();
    conn->held = false;
}

void BotStreamRegistry::closeBotStream(const std::string& botEmail) {
    std::unique_lock lk(mu_);
    auto it = streams_.find(botEmail);
    if (it == streams_.end()) return;
    it->second->stream->close();
    streams_.erase(it);
}

void BotStreamRegistry::heartbeat(int64_t unixNow) {
    std::vector<std::pair<std::string, std::shared_ptr<Conn>>> open;
    {
        std::shared_lock lk(mu_);
        open.assign(streams_.begin(), streams_.end());
    }
    // A line starting with a colon is a comment in an event stream, so clients do not see it as an
    // event.
    const std::string ping = ":ping " + std::to_string(unixNow) + "\n\n";
    for (auto& [email, conn] : open) {
        // Runs on the snapshot without a lock, so a slow key check does not hold up pushes.
        if (conn->check && !conn->check()) {
            conn->stream->close();
            unregisterBotStream(email, conn->stream);
            continue;
        }
        std::lock_guard lk(conn->mu);
        if (conn->stream->isOpen()) (void)conn->stream->push(ping);
    }
}

size_t BotStreamRegistry::openStreams() const {
    std::shared_lock lk(mu_);
    return streams_.size();
}

}  // namespace qv::chat::bots
