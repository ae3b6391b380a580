/*
 * Keeps the growing drafts of bots in an ordered map behind one mutex and hands out copies or
 * moved values, so callers work on them without the lock. chunk() opens or updates an entry,
 * take() removes it for a commit and restore() undoes that. reap() collects the silent and the
 * old, while startReaper() only repeats the turn it is given.
 */
#include "chat/bots/drafts.hpp"

namespace qv::chat::bots {

namespace {

// The bot comes first, so its drafts lie side by side in the map and chunk() can count them as one
// range.
std::string keyOf(const std::string& bot, const std::string& draftID) { return bot + "|" + draftID; }

}  // namespace

BotDrafts::BotDrafts(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

BotDrafts::ChunkResult BotDrafts::chunk(const std::string& bot, const BotStreamReq& req, BotStreamBuf& copy) {
    const Time now = clock_->now();
    std::lock_guard lk(mu_);
    const std::string key = keyOf(bot, req.draftID);
    auto it = drafts_.find(key);
    if (it != drafts_.end()) {
        // With 5 stored, a chunk numbered 5 is stale and 6 is taken; 0 means unnumbered, passes
        // and leaves the 5 in place.
        if (req.seq > 0 && req.seq <= it->second.Seq) return ChunkResult::Stale;
    } else {
        size_t mine = 0;
        const std::string prefix = bot + "|";
        for (auto p = drafts_.lower_bound(prefix);
             p != drafts_.end() && p->first.compare(0, prefix.size(), prefix) == 0; ++p)
            ++mine;
        if (mine >= kMaxDraftsPerBot) return ChunkResult::TooMany;
        BotStreamBuf fresh;
        fresh.BotEmail = bot;
        fresh.DraftID = req.draftID;
        fresh.CreatedAt = now;
        it = drafts_.emplace(key, std::move(fresh)).first;
    }
    BotStreamBuf& d = it->second;
    if (req.seq > 0) d.Seq = req.seq;
    d.Conversation = req.conversationID;
    d.ThreadRootID = req.threadRootID;
    // The text replaces the old one, so a chunk has to carry the whole answer so far, not an
    // addition.
    d.Text = req.text;
    if (!req.status.empty()) d.Status = req.status;
    d.LastSeen = now;
    copy = d;
    return ChunkResult::Accepted;
}

bool BotDrafts::touch(const std::string& bot, const std::string& draftID, const std::string& status) {
    const Time now = clock_->now();
    std::lock_guard lk(mu_);
    auto it = drafts_.find(keyOf(bot, draftID));
    if (it == drafts_.end()) return false;
    // CreatedAt stays as it was, so touching cannot carry a draft past kDraftTTL.
    it->second.LastSeen = now;
    if (!status.empty()) it->second.Status = status;
    return true;
}

std::optional<BotStreamBuf> BotDrafts::take(const std::string& bot, const std::string& draftID) {
    std::lock_guard lk(mu_);
    auto it = drafts_.find(keyOf(bot, draftID));
    if (it == drafts_.end()) return std::nullopt;
    BotStreamBuf d = std::move(it->second);
    drafts_.erase(it);
    return d;
}

void BotDrafts::restore(BotStreamBuf draft) {
    std::lock_guard lk(mu_);
    std::string key = keyOf(draft.BotEmail, draft.DraftID);
    // emplace leaves an existing key alone, which lets a newer draft win. The old times return
    // with the draft, so the next reap() may remove it.
    drafts_.emplace(std::move(key), std::move(draft));
}

std::vector<BotStreamBuf> BotDrafts::reap() {
    const Time now = clock_->now();
    std::vector<BotStreamBuf> out;
    std::lock_guard lk(mu_);
    for (auto it = drafts_.begin(); it != drafts_.end();) {
        // Both limits are strict: a silence of exactly 120 s stays, 121 s goes.
        if (now - it->second.LastSeen > kDraftSilence || now - it->second.CreatedAt > kDraftTTL) {
            out.push_back(std::move(it->second));
            it = drafts_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

size_t BotDrafts::open() const {
    std::lock_guard lk(mu_);
    return drafts_.size();
}

void BotDrafts::startReaper(const std::function<void(std::chrono::milliseconds, std::function<void()>)>& after,
                            std::function<void()> turn) {
    std::call_once(reaper_, [&] {
        // Each turn re-arms the next; the chain lives in the timer and ends with it.
        auto loop = std::make_shared<std::function<void()>>();
        *loop = [after, turn = std::move(turn), weak = std::weak_ptr<std::function<void()>>(loop)] {
            turn();
            // The function holds itself only weakly, since a strong pointer would be a cycle that
            // never frees; the callback waiting in the timer is the owner.
            if (auto self = weak.lock()) after(kReaperInterval, [self] { (*self)(); });
        };
        after(kReaperInterval, [loop] { (*loop)(); });
    });
}

}  // namespace qv::chat::bots
