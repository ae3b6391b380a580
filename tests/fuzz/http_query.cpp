// Request targets and query strings: the input is a request target. Pairs read from the
// query must read back the same once written fully escaped; paths must clean to a form
// that cleans to itself and never climbs above the root; escaping a path must undo.
#include <algorithm>
#include <string>

#include "fuzz_check.hpp"
#include "http/path.hpp"
#include "http/query.hpp"
#include "http/request.hpp"

namespace {

std::string escapeAll(std::string_view s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

void checkQuery(std::string_view raw) {
    auto q = qv::http::parseQuery(raw);
    QV_FUZZ_CHECK(q.pairs().size() <= static_cast<size_t>(std::count(raw.begin(), raw.end(), '&')) + 1,
                  "more pairs than the query holds");
    std::string again;
    for (const auto& [k, v] : q.pairs()) {
        if (!again.empty()) again += '&';
        again += escapeAll(k) + "=" + escapeAll(v);
    }
    QV_FUZZ_CHECK(qv::http::parseQuery(again).pairs() == q.pairs(), again);
}

void checkPath(const std::string& path) {
    std::string clean = qv::http::cleanRequestPath(path);
    QV_FUZZ_CHECK(!clean.empty() && clean.front() == '/', clean);
    QV_FUZZ_CHECK(qv::http::cleanRequestPath(clean) == clean, clean);
    std::string plain = qv::http::cleanPath(path);  // path is rooted
    QV_FUZZ_CHECK(qv::http::cleanPath(plain) == plain, plain);
    for (std::string_view bad : {"//", "/../", "/./"})
        QV_FUZZ_CHECK(plain == "/" || (plain + "/").find(bad) == std::string::npos, plain);
    for (bool escapePercent : {true, false}) {
        std::string escaped = qv::http::escapePath(path, escapePercent);
        std::string decoded;
        if (escapePercent) {
            QV_FUZZ_CHECK(qv::http::decodePath(escaped, decoded) && decoded == path, escaped);
        }
        QV_FUZZ_CHECK(escaped.find_first_of(" \"<>?#\r\n") == std::string::npos, escaped);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = qv::fuzz::bytes(data, size);
    checkQuery(in);

    auto r = qv::http::Request::make("GET", "/");
    if (!r.setTarget(in)) return 0;
    QV_FUZZ_CHECK(r.rawQuery.find('#') == std::string::npos, r.rawQuery);
    QV_FUZZ_CHECK(in.substr(0, r.rawPath.size()) == r.rawPath, r.rawPath);
    checkQuery(r.rawQuery);
    checkPath(r.path);
    return 0;
}
