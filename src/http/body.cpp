/*
 * Holds an incoming byte stream in a string until it outgrows a threshold, then in a temporary
 * file, or hands it straight to a form and keeps nothing. fd_ tells which store is live: append()
 * sets it at the first spill and the destructor closes it. readAll() goes through readRange(),
 * which copies from memory or calls readAt(), and size_ bounds what they return.
 */
#include "http/body.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/multipart.hpp"
#include "http/temp_file.hpp"

namespace qv::http {

namespace {
Status writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(std::string("body spool: ") + std::strerror(errno));
        }
        // write() may take fewer bytes than asked, so drop what went out and loop for the rest.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return Status::Ok();
}
}  // namespace

Body::Body(size_t memoryThreshold, uint64_t expectedSize, std::string spoolFolder)
    : threshold_(memoryThreshold), folder_(std::move(spoolFolder)) {
    if (expectedSize <= threshold_) memory_.reserve(static_cast<size_t>(expectedSize));
    else threshold_ = 0;  // announced as large: straight to a file on the first byte
}

Body::Body(std::unique_ptr<FormSpool> form) : threshold_(0), form_(std::move(form)) {}

Body::~Body() {
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<Body> Body::fromString(std::string data) {
    auto b = std::make_shared<Body>(data.size());
    b->memory_ = std::move(data);
    // This path bypasses append(), so size_ has to be set by hand or the read functions would see
    // an empty body.
    b->size_ = b->memory_.size();
    return b;
}

Status Body::append(std::string_view data) {
    if (data.empty()) return Status::Ok();
    if (form_) {
        size_ += data.size();
        return form_->feed(data);
    }
    // With a threshold of 10 and 8 bytes held, 2 more stay in memory; 3 more make 11, so the 8 go
    // to the file first and the 3 follow, which keeps the order.
    if (fd_ < 0 && memory_.size() + data.size() > threshold_) {
        auto fd = openTempFile(folder_);
        if (!fd) return fd.error();
        fd_ = *fd;
        if (auto st = writeAll(fd_, memory_); !st) return st;
        // Swapping with a temporary releases the buffer; clear() would normally keep its capacity.
        std::string().swap(memory_);
    }
    if (fd_ >= 0) {
        if (auto st = writeAll(fd_, data); !st) return st;
    } else {
        memory_.append(data);
    }
    size_ += data.size();
    return Status::Ok();
}

void Body::end() {
    if (form_) form_->end();
}

Result<size_t> Body::readAt(uint64_t offset, char* out, size_t n) const {
    if (form_) return Error("body: read as a form on arrival");
    if (offset >= size_) return size_t{0};
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    if (fd_ < 0) {
        std::memcpy(out, memory_.data() + offset, n);
        return n;
    }
    size_t done = 0;
    while (done < n) {
        // pread() takes its own offset and leaves the descriptor's position alone, so concurrent
        // readers do not disturb each other.
        ssize_t r = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return Error(std::string("body spool: ") + std::strerror(errno));
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return done;
}

Result<std::string> Body::readRange(uint64_t offset, uint64_t n) const {
    if (form_) return Error("body: read as a form on arrival");
    if (offset >= size_) return std::string();
    n = std::min<uint64_t>(n, size_ - offset);
    if (fd_ < 0) return memory_.substr(static_cast<size_t>(offset), static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    auto r = readAt(offset, out.data(), out.size());
    if (!r) return r.error();
    out.resize(*r);
    return out;
}

Result<std::string> Body::readAll(uint64_t limit) const {
    if (size_ > limit) return Error("http: request body too large", kBodyTooLargeKind);
    return readRange(0, size_);
}

}  // namespace qv::http
