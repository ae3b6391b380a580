// A request body as received. Small bodies stay in memory; a body that grows past the
// memory threshold moves to an owner-only temporary file that is removed with the object.
// Filled by the server on its I/O thread, then read-only: the read functions are safe
// from any number of threads once the request reaches its handler.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::http {

class FormSpool;

class Body {
public:
    // expectedSize: the announced length when known (a larger one goes to a file at once).
    // spoolFolder: where the temporary file goes when it can (see openTempFile).
    explicit Body(size_t memoryThreshold = 1 << 20, uint64_t expectedSize = 0, std::string spoolFolder = {});
    // A multipart/form-data body read as it arrives: its bytes go to the form (each file part
    // spooled on its own), none are kept here, and the read functions below find nothing.
    explicit Body(std::unique_ptr<FormSpool> form);
    ~Body();
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;

    static std::shared_ptr<Body> fromString(std::string data);

    // Writing side (the server). Errors come from the temporary file (of the body or of a
    // form's file part); a malformed form is not one: the form reports it.
    Status append(std::string_view data);
    // The body is complete (the server calls it once the last byte is in).
    void end();

    uint64_t size() const { return size_; }
    bool inMemory() const { return fd_ < 0; }
    // The temporary file holding the body, -1 while it is in memory.
    int fd() const { return fd_; }
    // The form of a body read as it arrived, else null.
    const FormSpool* form() const { return form_.get(); }

    // Up to n bytes at offset; fewer only at the end of the body.
    Result<size_t> readAt(uint64_t offset, char* out, size_t n) const;
    Result<std::string> readRange(uint64_t offset, uint64_t n) const;
    // The whole body when it has at most limit bytes, else an Error of kind "too_large"
    // with the text "http: request body too large".
    Result<std::string> readAll(uint64_t limit) const;

private:
    size_t threshold_;
    std::string folder_;
    std::unique_ptr<FormSpool> form_;
    std::string memory_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

inline constexpr ErrorKind kBodyTooLargeKind = ErrorKind::BodyTooLarge;

}  // namespace qv::http
