#include "events/sheet_hub.hpp"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "events/heartbeats.hpp"
#include "http/stream.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace qv::events {

namespace detail {

struct SheetSubscriber {
    uint64_t key = 0;
    int64_t file = 0;
    std::string address;
    std::shared_ptr<http::Stream> out;
    SheetStreamCheck check;
    std::mutex mu;  // guards the fields below and orders pushes to `out`
    bool held = true;
    bool overflow = false;
    std::vector<SheetRelayEvent> waiting;  // live events while held
    int64_t floor = 0;                     // the backlog's last number once released
    bool presenceStale = false;            // a presence change found the queue busy
};

}  // namespace detail

namespace {

using Sub = detail::SheetSubscriber;

// A full queue ends the stream: the client comes back with its cursor and the backlog fills in.
void pushEvent(Sub& s, std::string frame) {
    if (s.out->queued() >= kSheetQueue || s.out->push(std::move(frame)) == http::Stream::Push::Full) {
        log::printf("[sheets] relay stream of {} on file {} cannot keep up; closing it", s.address, s.file);
        s.out->close();
    }
}

// Presence is state, not a log: a change that finds the queue half full is not queued (a burst
// of joins would otherwise fill every queue and close it); the stream catches up with the
// current peers at its next event or keep-alive.
constexpr size_t kPresenceRoom = kSheetQueue / 2;

// The ops of `e` above `floor`; false when none remain.
bool dropApplied(SheetRelayEvent& e, int64_t floor) {
    if (e.Kind != "ops") return true;
    std::erase_if(e.Ops, [floor](const RelayOp& op) { return op.Seq <= floor; });
    return !e.Ops.empty();
}

}  // namespace

std::string sheetRelayFrame(const SheetRelayEvent& e) {
    nlohmann::ordered_json j{{"kind", e.Kind}};
    if (!e.Ops.empty()) {
        auto ops = nlohmann::ordered_json::array();
        for (const auto& op : e.Ops)
            ops.push_back({{"seq", op.Seq}, {"author", op.Author}, {"id", op.Command}, {"params", op.Params}});
        j["ops"] = std::move(ops);
    }
    if (!e.Peers.empty()) j["peers"] = e.Peers;
    if (e.LastSeq != 0) j["lastSeq"] = e.LastSeq;
    return "event: relay\ndata: " + json::encode(j, {.trailingNewline = false}) + "\n\n";
}

using detail::SheetSubscriber;

struct SheetHub::State : std::enable_shared_from_this<SheetHub::State> {
    using Sub = SheetSubscriber;
    State(std::shared_ptr<Heartbeats> scheduler, bool own) : beats(std::move(scheduler)), ownBeats(own) {}

    mutable std::mutex mu;  // guards files, presence, beatKeys, lastKey and stopped
    std::map<int64_t, std::map<uint64_t, std::shared_ptr<Sub>>> files;
    std::map<int64_t, std::map<std::string, int>> presence;  // streams per address
    std::map<uint64_t, uint64_t> beatKeys;                   // stream key → heartbeat key
    uint64_t lastKey = 0;
    bool stopped = false;
    const std::shared_ptr<Heartbeats> beats;
    const bool ownBeats;

    std::vector<std::string> peers(int64_t file) const {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        if (auto it = presence.find(file); it != presence.end())
            for (const auto& [address, n] : it->second) out.push_back(address);
        return out;
    }

    std::vector<std::shared_ptr<Sub>> subs(int64_t file) const {
        std::lock_guard lk(mu);
        std::vector<std::shared_ptr<Sub>> out;
        if (auto it = files.find(file); it != files.end())
            for (const auto& [key, s] : it->second) out.push_back(s);
        return out;
    }

    void publish(int64_t file, const SheetRelayEvent& e) {
        const auto targets = subs(file);
        if (targets.empty()) return;
        const bool presence = e.Kind == "presence";
        const std::string frame = sheetRelayFrame(e);
        for (const auto& s : targets) {
            std::lock_guard lk(s->mu);
            if (s->held) {
                if (presence) {
                    std::erase_if(s->waiting, [](const SheetRelayEvent& w) { return w.Kind == "presence"; });
                    s->waiting.push_back(e);
                } else if (s->waiting.size() >= kSheetQueue) {
                    s->overflow = true;
                } else {
                    s->waiting.push_back(e);
                }
                continue;
            }
            if (presence) {
                offerPresence(*s, &frame);
                continue;
            }
            pushEvent(*s, frame);
            if (s->presenceStale) offerPresence(*s, nullptr);
        }
    }

    // Queues the presence frame (the current peers when none is given) if the queue has room;
    // otherwise leaves the stream marked stale. Called with the subscriber's lock held.
    void offerPresence(Sub& s, const std::string* frame) {
        if (s.out->queued() >= kPresenceRoom) {
            s.presenceStale = true;
            return;
        }
        s.presenceStale = false;
        s.out->push(frame ? *frame : sheetRelayFrame(SheetRelayEvent{"presence", {}, peers(s.file), 0}));
    }

    bool join(const std::shared_ptr<Sub>& s) {
        std::lock_guard lk(mu);
        if (stopped) return false;
        s->key = ++lastKey;
        files[s->file].emplace(s->key, s);
        ++presence[s->file][s->address];
        return true;
    }

    void leave(uint64_t key, int64_t file, const std::string& address) {
        bool left = false;
        uint64_t beat = 0;
        {
            std::lock_guard lk(mu);
            auto f = files.find(file);
            if (f == files.end() || !f->second.erase(key)) return;
            if (f->second.empty()) files.erase(f);
            if (auto b = beatKeys.find(key); b != beatKeys.end()) {
                beat = b->second;
                beatKeys.erase(b);
            }
            auto p = presence.find(file);
            if (p != presence.end()) {
                auto a = p->second.find(address);
                if (a != p->second.end() && --a->second <= 0) {
                    p->second.erase(a);
                    left = true;
                }
                if (p->second.empty()) presence.erase(p);
            }
        }
        if (beat) beats->cancel(beat);
        if (left) publish(file, SheetRelayEvent{"presence", {}, peers(file), 0});
    }

    void shutdown() {
        std::vector<std::shared_ptr<Sub>> all;
        std::vector<uint64_t> keys;
        {
            std::lock_guard lk(mu);
            stopped = true;
            for (const auto& [file, subs] : files)
                for (const auto& [key, s] : subs) all.push_back(s);
            for (const auto& [stream, beat] : beatKeys) keys.push_back(beat);
            beatKeys.clear();
        }
        if (ownBeats) beats->stop();
        else
            for (uint64_t k : keys) beats->cancel(k);
        for (const auto& s : all) s->out->close();
    }
};

SheetHub::SheetHub(std::chrono::milliseconds keepAlive)
    : state_(std::make_shared<State>(std::make_shared<Heartbeats>(keepAlive), true)) {}

SheetHub::SheetHub(std::shared_ptr<Heartbeats> shared) : state_(std::make_shared<State>(std::move(shared), false)) {}

SheetHub::~SheetHub() { state_->shutdown(); }

void SheetHub::OpenSheetStream(std::shared_ptr<http::Stream> out, int64_t fileID, std::string address, int64_t after,
                               const RelayBacklog& backlog, SheetStreamCheck check) {
    auto s = std::make_shared<Sub>();
    s->file = fileID;
    s->address = std::move(address);
    s->out = out;
    s->check = std::move(check);
    if (!state_->join(s)) {
        out->close();
        return;
    }
    // Every way the stream ends passes here: the address leaves once its last stream is gone.
    out->onClose(
        [weak = std::weak_ptr<State>(state_), key = s->key, file = fileID, address = s->address](http::StreamEnd) {
            if (auto state = weak.lock()) state->leave(key, file, address);
        });

    const std::vector<std::string> peers = state_->peers(fileID);
    // The whole gap, page by page, up to the highest number stored now.
    std::string missed;
    int64_t cursor = after;
    for (;;) {
        auto page = backlog(cursor, kSheetBacklogPage);
        if (!page) {
            log::printf("[sheets] backlog of file {} for {}: {}", fileID, s->address, page.error().message);
            break;
        }
        if (page->empty()) break;
        cursor = page->back().Seq;
        const bool full = static_cast<int64_t>(page->size()) == kSheetBacklogPage;
        missed += sheetRelayFrame(SheetRelayEvent{"ops", std::move(*page), {}, cursor});
        if (!full || !out->isOpen()) break;
    }
    {
        std::lock_guard lk(s->mu);
        if (!missed.empty()) out->push(std::move(missed));
        out->push(sheetRelayFrame(SheetRelayEvent{"hello", {}, peers, 0}));
        s->held = false;
        s->floor = cursor;
        for (auto& e : s->waiting)
            if (dropApplied(e, cursor)) pushEvent(*s, sheetRelayFrame(e));
        s->waiting.clear();
        if (s->overflow) out->close();
    }
    state_->publish(fileID, SheetRelayEvent{"presence", {}, state_->peers(fileID), 0});

    const uint64_t beat = state_->beats->add([weak = std::weak_ptr<Sub>(s), weakState = std::weak_ptr<State>(state_)] {
        auto sub = weak.lock();
        if (!sub || !sub->out->isOpen()) return false;
        if (sub->check) {
            auto ok = sub->check();
            if (!ok || !*ok) {
                log::printf("[sheets] relay stream of {} on file {}: {}; closing it", sub->address, sub->file,
                            ok ? std::string("access ended") : ok.error().message);
                sub->out->close();
                return false;
            }
        }
        std::lock_guard lk(sub->mu);
        if (sub->presenceStale) {
            if (auto state = weakState.lock()) state->offerPresence(*sub, nullptr);
        }
        // Frames still waiting show the stream is stalled; a ping behind them adds nothing.
        if (sub->out->queued() == 0) sub->out->push(std::string(kSheetPingFrame));
        return true;
    });
    bool gone;
    {
        std::lock_guard lk(state_->mu);
        auto f = state_->files.find(fileID);
        gone = state_->stopped || f == state_->files.end() || !f->second.count(s->key);
        if (!gone) state_->beatKeys[s->key] = beat;
    }
    // Ended meanwhile: its leave found no tick to cancel. Cancelled outside the lock, which a
    // running tick may be waiting for.
    if (gone) state_->beats->cancel(beat);
}

void SheetHub::PublishSheet(int64_t fileID, const SheetRelayEvent& e) { state_->publish(fileID, e); }

std::vector<std::string> SheetHub::SheetPeers(int64_t fileID) const { return state_->peers(fileID); }

size_t SheetHub::openStreams() const {
    std::lock_guard lk(state_->mu);
    size_t n = 0;
    for (const auto& [file, subs] : state_->files) n += subs.size();
    return n;
}

}  // namespace qv::events
