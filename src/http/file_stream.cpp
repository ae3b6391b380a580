#include "http/file_stream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "http/stream.hpp"

namespace qv::http {

namespace {

constexpr size_t kChunk = 256 * 1024;
// Frames queued ahead of the socket: a slow client holds at most this many chunks.
constexpr size_t kQueuedChunks = 4;

// One open file being sent: a byte range of it, read as the socket takes it.
class RangeReader {
public:
    RangeReader(int fd, uint64_t offset, uint64_t length) : fd_(fd), offset_(offset), left_(length) {}
    ~RangeReader() { ::close(fd_); }
    RangeReader(const RangeReader&) = delete;
    RangeReader& operator=(const RangeReader&) = delete;

    // The next piece; empty at the end or on a read error.
    std::string next() {
        std::string buf(static_cast<size_t>(std::min<uint64_t>(kChunk, left_)), '\0');
        if (buf.empty()) return buf;
        ssize_t n;
        do {
            n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset_));
        } while (n < 0 && errno == EINTR);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        offset_ += buf.size();
        left_ = buf.empty() ? 0 : left_ - buf.size();
        return buf;
    }

private:
    int fd_;
    uint64_t offset_, left_;
};

}  // namespace

void streamFileRange(ResponseWriter& w, int fd, uint64_t offset, uint64_t length) {
    auto reader = std::make_shared<RangeReader>(fd, offset, length);
    auto stream = w.startStream(kQueuedChunks);
    stream->setPull([reader] { return reader->next(); });
}

void streamWholeFile(ResponseWriter& w, int fd) {
    struct stat info {};
    const uint64_t size = ::fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    streamFileRange(w, fd, 0, size);
}

}  // namespace qv::http
