// A streamed reply (event streams and the like). The handler starts it and returns; the
// producer then pushes frames from any thread, and the server writes them from its I/O
// threads, so an open stream holds a socket and this small queue, never a thread.
//
// The queue is bounded: push() answers Full instead of growing, and the producer decides
// (drop the frame, or close a client that cannot keep up). A stream ends when the producer
// closes it (after the queued frames are written), when the client goes away or a write
// fails, or when the server stops; the onClose callbacks then run once, on an I/O thread
// (or on the thread that stops the server), and must not block.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv::http {

namespace detail {
// The server side of a stream: told when frames are waiting.
class StreamSink {
public:
    virtual ~StreamSink() = default;
    virtual void wake() = 0;
};
}  // namespace detail

enum class StreamEnd {
    Open,           // not ended yet
    Finished,       // the producer closed it and every frame was written
    Departed,       // the client went away or a write failed
    ServerStopped,  // the server shut down
};

class Stream {
public:
    enum class Push { Queued, Full, Closed };

    explicit Stream(size_t maxQueuedFrames);
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    Push push(std::string frame);
    // No further frames; those already queued are still written.
    void close();
    // False once the producer closed it or it ended.
    bool isOpen() const;
    StreamEnd end() const;
    size_t queued() const;
    // Runs fn once when the stream ends (at once, on this thread, if it already has).
    void onClose(std::function<void(StreamEnd)> fn);
    // A body read on demand (files): whenever the queue is empty the writer asks `pull` for the
    // next frame, on an I/O thread; an empty frame closes the stream. Dropped when it ends.
    void setPull(std::function<std::string()> pull);

    // Used by the server.
    void attach(std::weak_ptr<detail::StreamSink> sink);
    // Moves the queued frames out; closing is set when the producer has closed the stream.
    std::vector<std::string> takeFrames(bool& closing);
    void finish(StreamEnd reason);

private:
    void wakeSink();

    const size_t maxQueued_;
    mutable std::mutex mu_;  // guards everything below
    std::deque<std::string> frames_;
    bool closing_ = false;
    StreamEnd end_ = StreamEnd::Open;
    std::vector<std::function<void(StreamEnd)>> callbacks_;
    std::function<std::string()> pull_;
    std::weak_ptr<detail::StreamSink> sink_;
};

}  // namespace qv::http
