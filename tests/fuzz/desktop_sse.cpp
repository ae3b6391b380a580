// The event-stream parser on the bytes a hosted instance streams: the events do not depend on
// how the stream is cut into chunks, no event's data passes the line limit, and every payload
// reads as a JSON object or as nothing.
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "desktop/hosted/sse_client.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace qv::desktop::hosted;
using Events = std::vector<std::pair<std::string, std::string>>;

constexpr size_t kMaxLine = 256;

// The stream fed in pieces of `step` bytes (0: whole).
Events parse(std::string_view stream, size_t step) {
    Events out;
    SSEParser parser([&out](const std::string& type, const std::string& data) { out.emplace_back(type, data); },
                     kMaxLine);
    if (step == 0) {
        parser.feed(stream);
        return out;
    }
    for (size_t at = 0; at < stream.size(); at += step) parser.feed(stream.substr(at, step));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = data[0] % 17;  // the first byte picks the chunking
    const std::string_view stream = qv::fuzz::bytes(data + 1, size - 1);

    const Events whole = parse(stream, 0);
    QV_FUZZ_CHECK(parse(stream, step) == whole, stream);
    QV_FUZZ_CHECK(parse(stream, 1) == whole, stream);
    for (const auto& [type, body] : whole) {
        QV_FUZZ_CHECK(body.size() <= kMaxLine && type.size() <= kMaxLine, body);
        QV_FUZZ_CHECK(type.find('\n') == std::string::npos, type);
        if (auto v = ParseEventPayload(body)) QV_FUZZ_CHECK(v->is_object(), body);
    }
    return 0;
}
