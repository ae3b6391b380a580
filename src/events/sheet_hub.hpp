// SheetHub: the node-local fan-out of the sheets' co-editing relay. Per file it keeps the open
// relay streams and who is present (an address counts once, however many streams it holds,
// and leaves when its last stream ends). One hub per process, built with the environment
// object; a command posted to another node reaches this node's streams only as backlog.
//
// A relay stream, as OpenSheetStream writes it: after subscribing it sends the backlog the
// client missed as "ops" events of at most 200 commands each, until the highest stored number,
// then "hello" with the peers; then live events ("ops", "presence") and a ": ping" comment every
// keep-alive interval. Each event is the frame "event: relay\ndata: <json>\n\n". Live events that
// arrive while the backlog is read wait (commands the backlog already held are dropped from
// them). At each keep-alive the stream's check runs (session and access to the file); when it
// fails, or cannot tell, the stream ends.
//
// Every stream has a bounded queue (kSheetQueue events): a subscriber whose queue is full is
// closed, never skipped, so the client reconnects with its cursor and the backlog fills the gap.
//
// Thread-safe. Publishing never waits on a connection and never runs under the hub's lock. The
// streams hold the hub's state weakly: a stream that ends after the hub is gone does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace qv::http {
class Stream;
}

namespace qv::events {

class Heartbeats;

inline constexpr size_t kSheetQueue = 64;
// Room on a stream's queue for its own frames (backlog, hello, ping) beyond the events.
inline constexpr size_t kSheetControlRoom = 4;

// One numbered command of a file's shared log, as the relay carries it.
struct RelayOp {
    int64_t Seq = 0;
    std::string Author;
    std::string Command;
    std::string Params;  // raw JSON text
};

// The file's commands numbered above `after`, ascending, at most `limit`: the files area reads
// its own log for the hub.
using RelayBacklog = std::function<Result<std::vector<RelayOp>>(int64_t after, int64_t limit)>;
inline constexpr int64_t kSheetBacklogPage = 200;

struct SheetRelayEvent {
    std::string Kind;  // "ops", "hello" or "presence"
    std::vector<RelayOp> Ops;
    std::vector<std::string> Peers;
    int64_t LastSeq = 0;
};

// "event: relay\ndata: <json>\n\n"; members with empty values are left out.
std::string sheetRelayFrame(const SheetRelayEvent& e);
inline constexpr std::string_view kSheetPingFrame = ": ping\n\n";

// Whether the stream may go on: the caller's session stands and it may still read the file.
// An Error counts as false.
using SheetStreamCheck = std::function<Result<bool>()>;

class SheetHub {
public:
    // With a keep-alive scheduler of its own (one thread), ticking every keepAlive.
    explicit SheetHub(std::chrono::milliseconds keepAlive = std::chrono::seconds(15));
    // On a scheduler it shares (the server's, which the event streams use too); never null.
    explicit SheetHub(std::shared_ptr<Heartbeats> shared);
    // Closes every open relay stream (their queued frames are still written).
    ~SheetHub();
    SheetHub(const SheetHub&) = delete;
    SheetHub& operator=(const SheetHub&) = delete;

    // Serves a relay stream on `out` (already started, with room for kSheetQueue +
    // kSheetControlRoom frames) for `address` on `fileID`, the backlog after `after` read through
    // `backlog` in pages of kSheetBacklogPage. Returns once the backlog and hello are queued; the
    // stream then lives until the client leaves, the check fails or the hub goes. A failed backlog
    // read sends no backlog.
    void OpenSheetStream(std::shared_ptr<http::Stream> out, int64_t fileID, std::string address, int64_t after,
                         const RelayBacklog& backlog, SheetStreamCheck check);

    // Offers the event to every stream of the file.
    void PublishSheet(int64_t fileID, const SheetRelayEvent& e);
    // The addresses present on the file, sorted.
    std::vector<std::string> SheetPeers(int64_t fileID) const;
    // Open relay streams on this node (all files).
    size_t openStreams() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace qv::events
