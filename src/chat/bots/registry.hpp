// The live bot streams of this process: one per bot, the newest replacing (and closing) the
// one before. An entry is the stream's own queue: at most 64 events wait unread; a full or
// closing stream refuses the event and the caller posts it to the webhook instead.
//
// heartbeat() is the shared keep-alive of every open stream: each gets ":ping <unix>" and has
// its key checked again; a stream whose check fails (revoked key, deleted bot, or a store
// error: it fails closed) is closed. The caller drives it (a timer every 15 s in production).
//
// Thread-safe: one reader-writer lock for the table, one lock per entry for its puts; the
// table lock is always taken first. Key checks run outside both. Nothing waits on the network.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace qv::http {
class Stream;
}

namespace qv::chat::bots {

struct BotWebhookPayload;

inline constexpr size_t kBotStreamQueue = 64;

// Whether the stream's key still stands.
using KeyCheck = std::function<bool()>;

class BotStreamRegistry {
public:
    struct Conn;

    // Registers the bot's stream, closing the one it replaces. A held stream keeps the events
    // pushed to it aside (they count towards the 64) until release(), so that what the caller
    // writes first (a replay) comes before them.
    void registerBotStream(const std::string& botEmail, std::shared_ptr<http::Stream> stream, KeyCheck check = {},
                           bool held = false);
    // Ends the hold. `replayedUpTo` is the last message id the replay looked at: a live event for
    // a message up to it, held or late, was the replay's to write and is dropped as delivered.
    void release(const std::string& botEmail, const std::shared_ptr<http::Stream>& stream, int64_t replayedUpTo = 0);
    // Removes the entry only while it still holds this very stream; does not close it.
    void unregisterBotStream(const std::string& botEmail, const std::shared_ptr<http::Stream>& stream);
    bool HasBotStream(const std::string& botEmail) const;
    // Queued (true), or refused: no stream, closing, or 64 frames already unread.
    bool pushBotEvent(const std::string& botEmail, const BotWebhookPayload& payload);
    // Ends the bot's stream at once (the bot was deleted).
    void closeBotStream(const std::string& botEmail);
    // One keep-alive turn at `unixNow`.
    void heartbeat(int64_t unixNow);
    size_t openStreams() const;

private:
    mutable std::shared_mutex mu_;  // guards streams_
    std::map<std::string, std::shared_ptr<Conn>> streams_;
};

}  // namespace qv::chat::bots
