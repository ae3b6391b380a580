#include "http/multipart.hpp"

#include <algorithm>
#include <optional>

#include "http/media_type.hpp"
#include "http/request.hpp"
#include "util/crypto.hpp"

namespace qv::http {

namespace {
constexpr size_t kMaxBoundary = 200;
constexpr size_t kReadChunk = 64 * 1024;

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }
}  // namespace

MultipartParser::MultipartParser(std::string boundary, Events& events, MultipartLimits limits)
    : dash_("--" + boundary), events_(events), limits_(limits) {}

void MultipartParser::consume(size_t n) {
    if (n == 0) return;
    prevByte_ = buf_[n - 1];
    buf_.erase(0, n);
    bufOffset_ += n;
}

Status MultipartParser::fail(std::string message, ErrorKind kind) {
    state_ = State::Failed;
    error_ = Error(std::move(message), kind);
    return error_;
}

Status MultipartParser::feed(std::string_view data) {
    if (state_ == State::Failed) return error_;
    if (state_ == State::Epilogue) return Status::Ok();
    buf_.append(data);
    return run(false);
}

Status MultipartParser::finish() {
    if (state_ == State::Failed) return error_;
    if (auto st = run(true); !st) return st;
    if (state_ != State::Epilogue) return fail("multipart: unexpected end of body");
    return Status::Ok();
}

Status MultipartParser::run(bool eof) {
    while (true) {
        Result<bool> progress = false;
        switch (state_) {
            case State::Preamble:
                progress = stepPreamble(eof);
                break;
            case State::Headers:
                progress = stepHeaders(eof);
                break;
            case State::Body:
                progress = stepBody(eof);
                break;
            case State::Epilogue:
                buf_.clear();
                return Status::Ok();
            case State::Failed:
                return error_;
        }
        if (!progress) return state_ == State::Failed ? error_ : fail(progress.error().message, progress.error().kind);
        if (!*progress) return Status::Ok();
    }
}

Result<bool> MultipartParser::stepPreamble(bool eof) {
    // The first delimiter is "--boundary" at the start of a line, then optional blanks and
    // the line ending (which sets the style for the rest), or "--" for an empty form.
    size_t from = 0;
    while (true) {
        size_t p = buf_.find(dash_, from);
        if (p == std::string::npos) break;
        char before = p == 0 ? prevByte_ : buf_[p - 1];
        if (before != '\n') {
            from = p + 1;
            continue;
        }
        size_t q = p + dash_.size();
        if (buf_.size() - q < 2) {
            if (eof) return Error("multipart: unexpected end of body");
            consume(p);
            return false;
        }
        if (buf_.compare(q, 2, "--") == 0) {
            consume(q + 2);
            state_ = State::Epilogue;
            return true;
        }
        while (q < buf_.size() && isSpaceOrTab(buf_[q])) ++q;
        if (q == buf_.size()) {
            if (eof) return Error("multipart: unexpected end of body");
            consume(p);
            return false;
        }
        if (buf_.compare(q, 2, "\r\n") == 0) nl_ = "\r\n";
        else if (buf_[q] == '\n') nl_ = "\n";
        else if (buf_[q] == '\r' && q + 1 == buf_.size() && !eof) {
            consume(p);
            return false;
        } else {
            from = p + 1;
            continue;
        }
        nlDash_ = nl_ + dash_;
        consume(q + nl_.size());
        state_ = State::Headers;
        return true;
    }
    if (eof) return Error("multipart: NextPart: EOF");
    // Keep a tail long enough to hold the start of a delimiter.
    if (buf_.size() > dash_.size()) consume(buf_.size() - dash_.size());
    return false;
}

Result<bool> MultipartParser::stepHeaders(bool eof) {
    size_t lf = buf_.find('\n');
    if (lf == std::string::npos) {
        if (headerBytes_ + buf_.size() > limits_.maxPartHeaderBytes)
            return Error("multipart: message too large", kMessageTooLargeKind);
        if (eof) return Error("multipart: unexpected end of body");
        return false;
    }
    headerBytes_ += lf + 1;
    if (headerBytes_ > limits_.maxPartHeaderBytes) return Error("multipart: message too large", kMessageTooLargeKind);
    std::string_view line(buf_.data(), lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
        consume(lf + 1);
        if (++parts_ > limits_.maxParts) return Error(std::string(kTooManyPartsMessage), kTooManyPartsKind);
        Headers headers;
        for (auto& f : pending_) headers.add(f.name, f.value);
        pending_.clear();
        if (auto st = events_.partBegin(headers, bufOffset_); !st) return st.error();
        headerBytes_ = 0;
        state_ = State::Body;
        return true;
    }
    if (isSpaceOrTab(line.front())) {
        // A folded line continues the previous field.
        if (pending_.empty()) return Error("multipart: malformed MIME header line");
        auto& last = pending_.back();
        size_t i = 0;
        while (i < line.size() && isSpaceOrTab(line[i])) ++i;
        last.value += " " + std::string(line.substr(i));
    } else {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return Error("multipart: malformed MIME header line");
        std::string_view name = line.substr(0, colon);
        if (std::any_of(name.begin(), name.end(), [](char c) { return c <= ' ' || c == 0x7f; }))
            return Error("multipart: malformed MIME header line");
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && isSpaceOrTab(value.front())) value.remove_prefix(1);
        while (!value.empty() && isSpaceOrTab(value.back())) value.remove_suffix(1);
        pending_.push_back({std::string(name), std::string(value)});
    }
    consume(lf + 1);
    return true;
}

Result<bool> MultipartParser::stepBody(bool eof) {
    auto emit = [&](size_t n) -> Status {
        if (n == 0) return Status::Ok();
        auto st = events_.partData(std::string_view(buf_.data(), n));
        consume(n);
        return st;
    };
    size_t from = 0;
    while (true) {
        size_t p = buf_.find(nlDash_, from);
        if (p == std::string::npos) break;
        size_t q = p + nlDash_.size();
        // Enough bytes after the boundary to tell a delimiter from data?
        auto waitForMore = [&]() -> Result<bool> {
            if (eof) return Error("multipart: unexpected end of body");
            if (auto st = emit(p); !st) return st.error();
            return false;
        };
        if (buf_.size() - q < 2) return waitForMore();
        if (buf_.compare(q, 2, "--") == 0) {
            if (auto st = emit(p); !st) return st.error();
            if (auto st = events_.partEnd(bufOffset_); !st) return st.error();
            consume(buf_.size());
            state_ = State::Epilogue;
            return true;
        }
        while (q < buf_.size() && isSpaceOrTab(buf_[q])) ++q;
        if (q == buf_.size() || (buf_[q] == '\r' && q + 1 == buf_.size())) return waitForMore();
        size_t nlLen = buf_.compare(q, 2, "\r\n") == 0 ? 2 : buf_[q] == '\n' ? 1 : 0;
        if (nlLen == 0) {
            from = p + 1;  // "--boundaryX": just data
            continue;
        }
        if (auto st = emit(p); !st) return st.error();
        if (auto st = events_.partEnd(bufOffset_); !st) return st.error();
        consume(q - p + nlLen);
        state_ = State::Headers;
        return true;
    }
    if (eof) return Error("multipart: unexpected end of body");
    // Everything but a tail that could start a delimiter is data.
    size_t keep = nlDash_.size() - 1;
    if (buf_.size() > keep) {
        if (auto st = emit(buf_.size() - keep); !st) return st.error();
    }
    return false;
}

Result<size_t> FilePart::readAt(uint64_t off, char* out, size_t n) const {
    if (off >= size) return size_t{0};
    n = static_cast<size_t>(std::min<uint64_t>(n, size - off));
    return body->readAt(offset + off, out, n);
}

ContentSource FilePart::contentSource() const {
    ContentSource src;
    src.size = size;
    src.readAt = [this](uint64_t off, char* out, size_t n) { return readAt(off, out, n); };
    // Only a file holding this part and nothing else may become the stored file.
    if (offset == 0 && body && body->size() == size) src.unnamedFd = body->fd();
    return src;
}

const FilePart* MultipartForm::file(std::string_view field) const {
    for (const auto& f : files)
        if (f.field == field) return &f;
    return nullptr;
}

Result<std::string> multipartBoundary(std::string_view contentType) {
    auto mt = parseMediaType(contentType);
    if (!mt || mt->type != "multipart/form-data") return Error("request Content-Type isn't multipart/form-data");
    std::string_view b = mt->param("boundary");
    if (b.empty() || b.size() > kMaxBoundary) return Error("no multipart boundary param in Content-Type");
    return std::string(b);
}

// Named, not anonymous: FormSpool::State holds them.
namespace formparts {

// Where a form's file parts go when they get files of their own.
struct PartSpooling {
    std::string folder;
    size_t memoryThreshold = 0;
};

// Builds the form while the parser walks the body. A file part is a range of `body`, or, with
// spooling, a Body of its own filled and digested as the data goes by.
class FormBuilder final : public MultipartParser::Events {
public:
    FormBuilder(std::shared_ptr<const Body> body, const MultipartLimits& limits)
        : body_(std::move(body)), limits_(limits) {}
    FormBuilder(PartSpooling spooling, const MultipartLimits& limits)
        : limits_(limits), spooling_(std::move(spooling)) {}

    Status partBegin(const Headers& headers, uint64_t dataOffset) override {
        kind_ = Kind::Skip;
        value_.clear();
        auto cd = parseMediaType(headers.get("Content-Disposition"));
        if (!cd || cd->type != "form-data") return Status::Ok();
        std::string name(cd->param("name"));
        if (name.empty()) return Status::Ok();
        std::string filename = baseOf(cd->param("filename"));
        if (filename.empty()) {
            kind_ = Kind::Value;
            field_ = std::move(name);
            return Status::Ok();
        }
        kind_ = Kind::File;
        file_ = FilePart{};
        file_.field = std::move(name);
        file_.filename = std::move(filename);
        file_.headers = headers;
        if (spooling_) {
            spool_ = std::make_shared<Body>(spooling_->memoryThreshold, 0, spooling_->folder);
            digest_.emplace();
            file_.body = spool_;
        } else {
            file_.offset = dataOffset;
            file_.body = body_;
        }
        return Status::Ok();
    }

    Status partData(std::string_view data) override {
        if (kind_ == Kind::File && spool_) {
            digest_->update(data);
            if (Status st = spool_->append(data); !st) {
                spoolFailed = true;
                return st;
            }
            return Status::Ok();
        }
        if (kind_ != Kind::Value) return Status::Ok();
        valueBytes_ += data.size();
        if (valueBytes_ > limits_.maxValueBytes) return Error("multipart: message too large", kMessageTooLargeKind);
        value_.append(data);
        return Status::Ok();
    }

    Status partEnd(uint64_t dataEnd) override {
        if (kind_ == Kind::Value) {
            form.values.add(std::move(field_), std::move(value_));
        } else if (kind_ == Kind::File) {
            file_.size = dataEnd - file_.offset;
            if (spool_) {
                file_.size = spool_->size();
                file_.sha256 = digest_->finishHex();
                spool_.reset();
                digest_.reset();
            }
            form.files.push_back(std::move(file_));
        }
        kind_ = Kind::Skip;
        return Status::Ok();
    }

    MultipartForm form;
    bool spoolFailed = false;  // a part's file could not be written (not the body's fault)

private:
    enum class Kind { Skip, Value, File };

    static std::string baseOf(std::string_view name) {
        while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
        if (name.empty()) return {};
        size_t slash = name.rfind('/');
        if (slash != std::string_view::npos && name.size() > 1) name = name.substr(slash + 1);
        return std::string(name);
    }

    std::shared_ptr<const Body> body_;
    const MultipartLimits& limits_;
    Kind kind_ = Kind::Skip;
    std::string field_, value_;
    FilePart file_;
    uint64_t valueBytes_ = 0;
    std::optional<PartSpooling> spooling_;
    std::shared_ptr<Body> spool_;
    std::optional<crypto::Sha256Stream> digest_;
};

}  // namespace formparts

using formparts::FormBuilder;
using formparts::PartSpooling;

struct FormSpool::State {
    State(std::string boundary, PartSpooling spooling, const MultipartLimits& lim)
        : limits(lim), builder(std::move(spooling), limits), parser(std::move(boundary), builder, limits) {}
    MultipartLimits limits;
    FormBuilder builder;
    MultipartParser parser;
    Status outcome;  // the first parse error; later bytes are skipped
    bool ended = false;
};

FormSpool::FormSpool(std::string boundary, std::string folder, size_t memoryThreshold, MultipartLimits limits)
    : s_(std::make_unique<State>(std::move(boundary), PartSpooling{std::move(folder), memoryThreshold}, limits)) {}

FormSpool::~FormSpool() = default;

Status FormSpool::feed(std::string_view data) {
    if (!s_->outcome.ok()) return Status::Ok();
    Status st = s_->parser.feed(data);
    if (st.ok()) return st;
    if (s_->builder.spoolFailed) return st;
    s_->outcome = st;
    return Status::Ok();
}

void FormSpool::end() {
    if (s_->ended) return;
    s_->ended = true;
    if (s_->outcome.ok()) s_->outcome = s_->parser.finish();
}

Result<MultipartForm> FormSpool::result() const {
    if (!s_->ended) return Error("multipart: unexpected end of body");
    if (!s_->outcome.ok()) return s_->outcome.error();
    return s_->builder.form;
}

std::shared_ptr<Body> formSpoolBody(const Request& r, std::string folder, size_t memoryThreshold) {
    auto boundary = multipartBoundary(r.headers.get("Content-Type"));
    if (!boundary) return nullptr;
    return std::make_shared<Body>(
        std::make_unique<FormSpool>(std::move(*boundary), std::move(folder), memoryThreshold));
}

Result<MultipartForm> parseMultipartForm(const Request& r, MultipartLimits limits) {
    if (r.body && r.body->form()) return r.body->form()->result();
    auto boundary = multipartBoundary(r.headers.get("Content-Type"));
    if (!boundary) return boundary.error();
    FormBuilder builder(r.body, limits);
    MultipartParser parser(*boundary, builder, limits);
    std::string chunk(kReadChunk, '\0');
    for (uint64_t off = 0; off < r.body->size();) {
        auto n = r.body->readAt(off, chunk.data(), chunk.size());
        if (!n) return n.error().wrap("multipart");
        if (*n == 0) break;
        if (auto st = parser.feed(std::string_view(chunk.data(), *n)); !st) return st.error();
        off += *n;
    }
    if (auto st = parser.finish(); !st) return st.error();
    return std::move(builder.form);
}

}  // namespace qv::http
