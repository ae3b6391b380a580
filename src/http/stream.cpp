/*
 * Passes frames from a producer to the connection that writes them, with one mutex over the queue
 * and the end state. Pushing and closing wake the sink, which then collects the frames in one
 * batch; finish ends the stream and runs the callbacks. The sink and the callbacks are called with
 * the mutex released, so they may call back into the stream, but pull_ runs with it held and must
 * not.
 */
#include "http/stream.hpp"

namespace qv::http {

// A limit of 0 would make every push answer Full, so it becomes 1.
Stream::Stream(size_t maxQueuedFrames) : maxQueued_(maxQueuedFrames ? maxQueuedFrames : 1) {}

Stream::Push Stream::push(std::string frame) {
    std::shared_ptr<detail::StreamSink> sink;
    {
        std::lock_guard lk(mu_);
        if (closing_ || end_ != StreamEnd::Open) return Push::Closed;
        if (frames_.size() >= maxQueued_) return Push::Full;
        frames_.push_back(std::move(frame));
        // Only the first frame of a batch needs to wake the writer.
        if (frames_.size() == 1) sink = sink_.lock();
    }
    if (sink) sink->wake();
    return Push::Queued;
}

void Stream::close() {
    {
        std::lock_guard lk(mu_);
        if (closing_ || end_ != StreamEnd::Open) return;
        closing_ = true;
    }
    wakeSink();
}

bool Stream::isOpen() const {
    std::lock_guard lk(mu_);
    return !closing_ && end_ == StreamEnd::Open;
}

StreamEnd Stream::end() const {
    std::lock_guard lk(mu_);
    return end_;
}

size_t Stream::queued() const {
    std::lock_guard lk(mu_);
    return frames_.size();
}

void Stream::onClose(std::function<void(StreamEnd)> fn) {
    StreamEnd ended;
    {
        std::lock_guard lk(mu_);
        ended = end_;
        if (ended == StreamEnd::Open) {
            callbacks_.push_back(std::move(fn));
            return;
        }
    }
    fn(ended);
}

void Stream::attach(std::weak_ptr<detail::StreamSink> sink) {
    {
        std::lock_guard lk(mu_);
        sink_ = std::move(sink);
    }
    // Frames pushed before the sink was attached woke nobody.
    wakeSink();
}

void Stream::setPull(std::function<std::string()> pull) {
    std::lock_guard lk(mu_);
    pull_ = std::move(pull);
}

std::vector<std::string> Stream::takeFrames(bool& closing) {
    std::lock_guard lk(mu_);
    // Pulls one frame at a time, and only when the queue is empty, so a large file is not read
    // ahead of the client.
    if (frames_.empty() && !closing_ && end_ == StreamEnd::Open && pull_) {
        std::string next = pull_();
        if (next.empty()) {
            closing_ = true;
            pull_ = nullptr;
        } else {
            frames_.push_back(std::move(next));
        }
    }
    closing = closing_;
    std::vector<std::string> out(std::make_move_iterator(frames_.begin()), std::make_move_iterator(frames_.end()));
    frames_.clear();
    return out;
}

void Stream::finish(StreamEnd reason) {
    std::vector<std::function<void(StreamEnd)>> callbacks;
    {
        std::lock_guard lk(mu_);
        // The first reason wins; later calls change nothing.
        if (end_ != StreamEnd::Open) return;
        end_ = reason;
        frames_.clear();
        pull_ = nullptr;
        // Swapped out under the lock, so a racing onClose either gets into this batch or sees end_
        // set and runs its function itself.
        callbacks.swap(callbacks_);
    }
    for (auto& fn : callbacks) fn(reason);
}

void Stream::wakeSink() {
    std::shared_ptr<detail::StreamSink> sink;
    {
        std::lock_guard lk(mu_);
        sink = sink_.lock();
    }
    if (sink) sink->wake();
}

}  // namespace qv::http
