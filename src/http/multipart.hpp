// multipart/form-data.
//
// MultipartParser is a push parser with explicit limits: feed it the body in pieces of
// any size (one byte at a time works) and it reports each part's headers, data and byte
// offsets. parseMultipartForm() runs it over a request body and keeps only the small text
// fields in memory: a file part is a byte range of the body, which itself lives in an
// owner-only temporary file once it is large, so an upload of any size costs a bounded
// amount of memory. A route that keeps uploaded files has the server run it while the body
// arrives instead (FormSpool): each file part then lands in a file of its own, digested on
// the way, and is never written or read a second time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/body.hpp"
#include "http/headers.hpp"
#include "http/query.hpp"
#include "util/file_write.hpp"
#include "util/result.hpp"

namespace qv::http {

struct Request;

struct MultipartLimits {
    size_t maxParts = 1000;
    size_t maxPartHeaderBytes = 16 * 1024;
    // All text fields together (file parts do not count).
    uint64_t maxValueBytes = 10 << 20;
};

// Error kind of a limit being hit ("multipart: message too large").
inline constexpr ErrorKind kMessageTooLargeKind = ErrorKind::MessageTooLarge;
// The narrower kind when the limit hit is the number of parts, not their bytes (also asked as
// kMessageTooLargeKind).
inline constexpr ErrorKind kTooManyPartsKind = ErrorKind::TooManyParts;
inline constexpr std::string_view kTooManyPartsMessage = "multipart: message too large: too many parts";
inline bool isTooManyParts(const Error& e) { return e.is(kTooManyPartsKind); }

class MultipartParser {
public:
    class Events {
    public:
        virtual ~Events() = default;
        // dataOffset: where the part's data begins in the input.
        virtual Status partBegin(const Headers& headers, uint64_t dataOffset) = 0;
        virtual Status partData(std::string_view data) = 0;
        // dataEnd: just past the part's last data byte.
        virtual Status partEnd(uint64_t dataEnd) = 0;
    };

    MultipartParser(std::string boundary, Events& events, MultipartLimits limits = {});

    Status feed(std::string_view data);
    // The input has ended: an error unless the closing delimiter was seen.
    Status finish();

private:
    enum class State { Preamble, Headers, Body, Epilogue, Failed };
    Status run(bool eof);
    // Each step: true when it made progress and the loop should go on.
    Result<bool> stepPreamble(bool eof);
    Result<bool> stepHeaders(bool eof);
    Result<bool> stepBody(bool eof);
    void consume(size_t n);
    Status fail(std::string message, ErrorKind kind = ErrorKind::None);

    std::string dash_;    // "--" boundary
    std::string nl_;      // line ending of the first delimiter line
    std::string nlDash_;  // nl_ + dash_
    Events& events_;
    MultipartLimits limits_;
    State state_ = State::Preamble;
    std::string buf_;
    uint64_t bufOffset_ = 0;  // input offset of buf_[0]
    char prevByte_ = '\n';    // the byte before buf_[0] (start of input counts as a line start)
    size_t parts_ = 0;
    size_t headerBytes_ = 0;
    std::vector<Headers::Field> pending_;  // header fields of the part being read
    Status error_;
};

struct FilePart {
    std::string field;
    std::string filename;  // the last element of the name the client sent
    Headers headers;
    uint64_t offset = 0;  // in the request body
    uint64_t size = 0;
    std::shared_ptr<const Body> body;
    // The data's SHA-256 as 64 lower-case hex digits when the part was spooled on arrival
    // (FormSpool); empty otherwise.
    std::string sha256;

    std::string_view contentType() const { return headers.get("Content-Type"); }
    Result<std::string> read() const { return body->readRange(offset, size); }
    Result<size_t> readAt(uint64_t off, char* out, size_t n) const;
    // The data as the content of a new file; a part spooled into a file of its own offers
    // that file to be linked in place.
    ContentSource contentSource() const;
};

struct MultipartForm {
    QueryValues values;
    std::vector<FilePart> files;

    // The first file part of that field.
    const FilePart* file(std::string_view field) const;
};

// A form parsed while its body arrives: text fields kept, each file part in a Body of its
// own (memory up to the threshold, then an unnamed file in `folder` when it can be made
// there, so that the handler can give that very file a name on the same file system) and
// digested with SHA-256 on the way. Fed on the server's I/O thread, read-only once ended.
class FormSpool {
public:
    FormSpool(std::string boundary, std::string folder, size_t memoryThreshold, MultipartLimits limits = {});
    ~FormSpool();
    FormSpool(const FormSpool&) = delete;
    FormSpool& operator=(const FormSpool&) = delete;

    // Errors only from a part's temporary file. A malformed body stops the parse quietly
    // (the rest is skipped) and result() reports it.
    Status feed(std::string_view data);
    void end();
    // The form, or the error parseMultipartForm would give for the same body ("multipart:
    // unexpected end of body" when the body never ended).
    Result<MultipartForm> result() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// For a route that spools form parts: a body that parses the request as it arrives, or null
// when the request is not multipart/form-data with a boundary (it then arrives as it is and
// the handler reports the type error).
std::shared_ptr<Body> formSpoolBody(const Request& r, std::string folder, size_t memoryThreshold);

// Errors: "request Content-Type isn't multipart/form-data", "no multipart boundary param
// in Content-Type", malformed bodies ("multipart: ..."), and limits (kind
// kMessageTooLargeKind). A body read as a form on arrival answers its form.
Result<MultipartForm> parseMultipartForm(const Request& r, MultipartLimits limits = {});

// The boundary of a multipart/form-data Content-Type value, or an error as above.
Result<std::string> multipartBoundary(std::string_view contentType);

}  // namespace qv::http
