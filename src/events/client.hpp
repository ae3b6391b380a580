// Client: one open event stream as the hub sees it — the account it was opened for and the
// bounded queue between producers and the connection.
//
// The queue is the reply's http::Stream: producers offer encoded frames without waiting and
// the server's I/O threads write them. At most kQueueSize producer events wait; an offer
// beyond that is dropped for this stream alone. The stream's own frames (opening, catch-up,
// heartbeat, auth_expired) have kControlRoom slots of their own, so a flood of events never
// keeps the stream from saying that it ends.
//
// A client may start held: producers' events then wait inside the client (still at most
// kQueueSize) until release(), so that what the stream writes meanwhile goes out first.
// Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv::http {
class Stream;
}

namespace qv::events {

class Client {
public:
    static constexpr size_t kQueueSize = 64;
    static constexpr size_t kControlRoom = 4;

    enum class Offer { Queued, Dropped, Closed };

    // `events` should have room for kQueueSize + kControlRoom frames.
    Client(std::string email, std::shared_ptr<http::Stream> events, bool held = false);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // "<email>-<Unix nanoseconds>"; the number rises strictly within the process, so no two
    // clients share an ID even when opened in the same clock tick.
    const std::string ID;
    const std::string Email;

    // A producer's event frame. Never waits for the connection.
    Offer offer(std::string frame);
    // A frame of the stream's own; false when the stream is closed or has no room left.
    bool write(std::string frame);
    // Passes held events on, in their order, after what was written meanwhile.
    void release();
    // Closes the queue: frames already queued are still written, later offers are Closed.
    void close();
    bool isOpen() const;
    // Frames waiting to be written (held ones included).
    size_t queued() const;
    const std::shared_ptr<http::Stream>& events() const { return events_; }

private:
    const std::shared_ptr<http::Stream> events_;
    mutable std::mutex mu_;  // guards held_ and holding_; orders offers against release()
    bool holding_;
    std::vector<std::string> held_;
};

}  // namespace qv::events
