// Streaming drafts of bots: the answer an agent shows growing before it commits it. One table
// per process from "<bot>|<draft id>" to the draft, under one mutex held only for lookups and
// updates (store calls and events happen outside, on copies).
//
// Limits: a chunk's text at most 262,144 bytes and, trimmed, no more than a chat message holds
// (both checked by the caller, so a draft never grows past what its commit may store), at most
// 32 open drafts per bot; a draft silent for more than 120 s or older than 600 s goes at the
// next reaper turn (every 30 s, started once by the first draft request). Times come from the
// clock given.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/time.hpp"

namespace qv::chat::bots {

inline constexpr size_t kMaxDraftBytes = 262144;
inline constexpr size_t kMaxDraftsPerBot = 32;
inline constexpr std::chrono::seconds kDraftSilence{120};
inline constexpr std::chrono::seconds kDraftTTL{600};
inline constexpr std::chrono::seconds kReaperInterval{30};

// One request to /api/chat/bot/stream.
struct BotStreamReq {
    std::string event;  // chunk, typing, commit, abort
    std::string draftID;
    int64_t conversationID = 0;
    int64_t threadRootID = 0;
    int64_t seq = 0;
    std::string text;
    std::string status;
    std::string finalMD;
};

struct BotStreamBuf {
    std::string BotEmail;
    int64_t Conversation = 0;
    int64_t ThreadRootID = 0;
    std::string DraftID;
    int64_t Seq = 0;
    std::string Text;
    std::string Status;
    Time LastSeen{};
    Time CreatedAt{};
};

class BotDrafts {
public:
    enum class ChunkResult { Accepted, Stale, TooMany };

    explicit BotDrafts(std::shared_ptr<const Clock> clock);

    // Opens or updates the draft; Accepted fills `copy` with the draft as it now stands.
    ChunkResult chunk(const std::string& bot, const BotStreamReq& req, BotStreamBuf& copy);
    // Keeps a named draft alive (and takes a non-empty status); false when there is none.
    bool touch(const std::string& bot, const std::string& draftID, const std::string& status);
    // Removes and returns the draft.
    std::optional<BotStreamBuf> take(const std::string& bot, const std::string& draftID);
    // Puts a taken draft back (its commit was refused), unless its bot opened a new one under the
    // same id meanwhile.
    void restore(BotStreamBuf draft);
    // One reaper turn: removes and returns the silent and the too old drafts.
    std::vector<BotStreamBuf> reap();
    size_t open() const;

    // Runs `turn` every kReaperInterval through `after`, the first caller only.
    void startReaper(const std::function<void(std::chrono::milliseconds, std::function<void()>)>& after,
                     std::function<void()> turn);

private:
    std::shared_ptr<const Clock> clock_;
    mutable std::mutex mu_;  // guards drafts_
    std::map<std::string, BotStreamBuf> drafts_;
    std::once_flag reaper_;
};

}  // namespace qv::chat::bots
