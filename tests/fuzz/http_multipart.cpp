// multipart/form-data: the first line of the input is the Content-Type value, the rest the
// body. The push parser must report the same parts and the same outcome whether the body
// comes at once or in small pieces, every part's data must be the bytes between its offsets,
// and the form built on it must point at exactly those bytes.
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"

namespace {

using qv::Status;
using qv::http::Headers;
using qv::http::MultipartParser;

struct Part {
    std::string headers;
    uint64_t begin = 0, end = 0;
    bool ended = false;
    std::string data;
    bool operator==(const Part&) const = default;
};

class Recorder final : public MultipartParser::Events {
public:
    Status partBegin(const Headers& headers, uint64_t dataOffset) override {
        Part p;
        for (const auto& f : headers.fields()) p.headers += f.name + ": " + f.value + "\n";
        p.begin = dataOffset;
        parts.push_back(std::move(p));
        return {};
    }
    Status partData(std::string_view data) override {
        QV_FUZZ_CHECK(!parts.empty() && !parts.back().ended, "data outside a part");
        parts.back().data.append(data);
        return {};
    }
    Status partEnd(uint64_t dataEnd) override {
        QV_FUZZ_CHECK(!parts.empty() && !parts.back().ended, "end outside a part");
        parts.back().end = dataEnd;
        parts.back().ended = true;
        return {};
    }
    std::vector<Part> parts;
};

const qv::http::MultipartLimits kLimits{.maxParts = 8, .maxPartHeaderBytes = 256, .maxValueBytes = 512};

struct Outcome {
    std::vector<Part> parts;
    std::string error;  // "" when the body was read to its closing delimiter
};

// step 0: the whole body at once; otherwise pieces of 1..step bytes.
Outcome parse(const std::string& boundary, std::string_view body, size_t step) {
    Recorder rec;
    MultipartParser parser(boundary, rec, kLimits);
    Status st;
    uint32_t seed = static_cast<uint32_t>(body.size()) * 2654435761u;
    for (size_t off = 0; st.ok() && off < body.size();) {
        size_t n = body.size() - off;
        if (step > 0) {
            seed = seed * 1103515245u + 12345u;
            n = std::min(n, 1 + (seed >> 16) % step);
        }
        st = parser.feed(body.substr(off, n));
        off += n;
    }
    if (st.ok()) st = parser.finish();
    return {std::move(rec.parts), st.ok() ? "" : std::string(qv::kindText(st.error().kind)) + "|" + st.error().message};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = qv::fuzz::bytes(data, size);
    size_t nl = in.find('\n');
    std::string_view contentType = in.substr(0, nl);
    std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

    auto boundary = qv::http::multipartBoundary(contentType);
    // Without a usable Content-Type the body still goes through the parser.
    std::string b = boundary ? *boundary : std::string("b");

    Outcome whole = parse(b, body, 0);
    for (const Part& p : whole.parts) {
        QV_FUZZ_CHECK(p.begin <= body.size(), "part starts past the body");
        if (!p.ended) continue;
        QV_FUZZ_CHECK(p.begin <= p.end && p.end <= body.size(), "part ends out of order");
        QV_FUZZ_CHECK(body.substr(p.begin, p.end - p.begin) == p.data, "part data is not the bytes it spans");
    }
    for (size_t step : {1, 7}) {
        Outcome pieces = parse(b, body, step);
        QV_FUZZ_CHECK(pieces.error == whole.error, pieces.error + " <> " + whole.error);
        QV_FUZZ_CHECK(pieces.parts == whole.parts, "parts differ when the body comes in pieces");
    }

    auto r = qv::http::Request::make("POST", "/upload");
    r.headers.set("Content-Type", contentType);
    r.body = qv::http::Body::fromString(std::string(body));
    auto form = qv::http::parseMultipartForm(r, kLimits);
    if (!form) return 0;
    QV_FUZZ_CHECK(boundary.ok() && whole.error.empty(), "form read where the parser failed");
    for (const auto& f : form->files) {
        QV_FUZZ_CHECK(!f.field.empty(), "file part without a field name");
        QV_FUZZ_CHECK(f.filename.find('/') == std::string::npos || f.filename == "/", f.filename);
        QV_FUZZ_CHECK(f.offset + f.size <= body.size(), "file part past the body");
        auto bytes = f.read();
        QV_FUZZ_CHECK(bytes && *bytes == body.substr(f.offset, f.size), "file part reads other bytes");
    }
    return 0;
}
