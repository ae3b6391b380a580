/*
 * Builds a multipart body as a list of pieces and hands it out in order. field() and file() append
 * part heads and values as text, and a file as a piece holding its reader and size; read() then
 * walks the list with current_ and at_, copying text and calling readers. All parts must be added
 * before the first read(), which appends the closing delimiter.
 */
#include "net/form_data.hpp"

#include <algorithm>
#include <cstring>

#include "util/crypto.hpp"

namespace qv::net {

std::string escapeQuotes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

namespace {

Status headRefusal(std::string_view head, std::string_view field) {
    if (head.find_first_of("\r\n") == std::string_view::npos) return Status::Ok();
    return Error("line break in a part header of field " + std::string(field));
}

}  // namespace

FormData::FormData() : FormData(crypto::randomHex(30)) {}

FormData::FormData(std::string boundary) : boundary_(std::move(boundary)) {}

// Joins text to the last piece unless that is a file, so two fields followed by a file make three
// pieces: text, file, text.
void FormData::text(std::string_view t) {
    if (pieces_.empty() || pieces_.back().reader) pieces_.push_back(Piece{});
    pieces_.back().text += t;
    pieces_.back().size = pieces_.back().text.size();
}

Status FormData::field(std::string_view name, std::string_view value) {
    if (Status st = headRefusal(name, name); !st) return st;
    text("--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + escapeQuotes(name) + "\"\r\n\r\n");
    text(value);
    text("\r\n");
    return Status::Ok();
}

Status FormData::file(std::string_view field, std::string_view filename, std::string_view type, uint64_t size,
                      Reader read) {
    for (std::string_view head : {field, filename, type})
        if (Status st = headRefusal(head, field); !st) return st;
    text("--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + escapeQuotes(field) + "\"; filename=\"" +
         escapeQuotes(filename) + "\"\r\nContent-Type: " + std::string(type) + "\r\n\r\n");
    pieces_.push_back(Piece{{}, std::move(read), size, std::string(field)});
    text("\r\n");
    return Status::Ok();
}

std::string FormData::contentType() const { return "multipart/form-data; boundary=" + boundary_; }

uint64_t FormData::size() const {
    // Until the first read() the closing delimiter is not among the pieces, so it is counted
    // apart; the total is the same before and after.
    uint64_t n = closed_ ? 0 : closing().size();
    for (const Piece& p : pieces_) n += p.size;
    return n;
}

Result<size_t> FormData::read(char* out, size_t room) {
    if (!closed_) {
        text(closing());
        closed_ = true;
    }
    size_t n = 0;
    while (n < room && current_ < pieces_.size()) {
        Piece& p = pieces_[current_];
        // A reader is never asked for more than the declared size, so a file that has grown is cut
        // there.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(room - n, p.size - at_));
        size_t got = want;
        if (p.reader && want > 0) {
            auto read = p.reader(out + n, want);
            if (!read) return read.error();
            // Without this a reader at its end would keep the loop turning without progress.
            if (*read == 0) return Error(p.field + ": the file ended early");
            got = std::min(*read, want);
        } else {
            std::memcpy(out + n, p.text.data() + at_, got);
        }
        n += got;
        at_ += got;
        if (at_ == p.size) {
            ++current_;
            at_ = 0;
        }
    }
    return n;
}

}  // namespace qv::net
