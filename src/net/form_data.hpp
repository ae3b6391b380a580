// A multipart/form-data request body sent as it is produced: the texts (delimiters, part heads,
// field values) kept in memory, each file's bytes pulled from its own reader as the exchange asks
// for the next piece, so that a large file is never held whole. Feeds Exchange::source.
//
// Not thread-safe: one exchange reads it, after every part was added.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::net {

// Backslashes doubled, then double quotes preceded by a backslash: a name inside a part head's
// quoted string.
std::string escapeQuotes(std::string_view s);

class FormData {
public:
    // Up to `room` bytes of a file into `out`; 0 only once the file has nothing left.
    using Reader = std::function<Result<size_t>(char* out, size_t room)>;

    // A fresh boundary of 60 random hex digits.
    FormData();
    explicit FormData(std::string boundary);

    // A text field: `Content-Disposition: form-data; name="<name>"`, then the value.
    Status field(std::string_view name, std::string_view value);
    // A file part of `size` bytes: the disposition with its filename, then `Content-Type: <type>`.
    Status file(std::string_view field, std::string_view filename, std::string_view type, uint64_t size, Reader read);
    // Both refuse a line break in a part head (it would let the text forge parts of its own):
    // "line break in a part header of field <field>"; nothing is added then.

    // "multipart/form-data; boundary=<boundary>".
    std::string contentType() const;
    // The whole body's length, the closing delimiter included.
    uint64_t size() const;
    // The next bytes of the body into `out`, up to `room`; 0 at the end. A reader's error, or a
    // file that ends before its size ("<field>: the file ended early"), stops it.
    Result<size_t> read(char* out, size_t room);

private:
    struct Piece {
        std::string text;  // when there is no reader
        Reader reader;
        uint64_t size = 0;
        std::string field;
    };
    void text(std::string_view t);
    std::string closing() const { return "--" + boundary_ + "--\r\n"; }

    std::string boundary_;
    std::vector<Piece> pieces_;
    bool closed_ = false;
    size_t current_ = 0;
    uint64_t at_ = 0;  // bytes of the current piece handed out
};

}  // namespace qv::net
