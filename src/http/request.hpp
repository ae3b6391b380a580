// One HTTP request as a handler sees it: no Beast types. Built by the server after the
// whole body has arrived (or, for the head check, before any of it is read); handlers may
// read it from their worker thread and guards may add typed values to its context for the
// handlers they wrap.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "http/body.hpp"
#include "http/cookies.hpp"
#include "http/headers.hpp"
#include "http/query.hpp"

namespace qv::http {

// Values that outer layers hand to inner ones (the session guard's account, for example),
// one per type.
class Context {
public:
    template <typename T>
    void set(T value) {
        for (auto& [type, v] : items_)
            if (type == std::type_index(typeid(T))) {
                v = std::move(value);
                return;
            }
        items_.emplace_back(std::type_index(typeid(T)), std::any(std::move(value)));
    }
    template <typename T>
    const T* get() const {
        for (const auto& [type, v] : items_)
            if (type == std::type_index(typeid(T))) return std::any_cast<T>(&v);
        return nullptr;
    }

private:
    std::vector<std::pair<std::type_index, std::any>> items_;
};

struct Request {
    std::string method;      // as sent, e.g. "GET"
    std::string target;      // the request line's target, e.g. "/a%20b?x=1"
    std::string path;        // decoded path, e.g. "/a b"
    std::string rawPath;     // the path as sent, escapes kept
    std::string rawQuery;    // after "?", escapes kept
    std::string host;        // from an absolute target, else the Host header
    std::string remoteAddr;  // "ip:port"
    unsigned version = 11;   // 10 or 11
    Headers headers;
    std::shared_ptr<Body> body = Body::fromString({});
    Context context;
    // The head check: the body has not been read yet, and is read only when the guards let
    // the request in (they write nothing then). Guards make no lasting change on it (no
    // session renewal); the router runs the route's guards, never its handler.
    bool headOnly = false;

    // The query, parsed on first use.
    const QueryValues& query() const;
    std::vector<Cookie> cookies() const;
    // The first cookie of that name.
    std::optional<std::string> cookie(std::string_view name) const;

    // A request for tests and internal callers: target is "/path?query".
    static Request make(std::string method, std::string_view target, std::string host = "localhost");
    // Sets target, path, rawPath and rawQuery from an origin-form target; false when the
    // target is not one (or has a malformed escape).
    bool setTarget(std::string_view target);

private:
    mutable std::optional<QueryValues> query_;
};

}  // namespace qv::http
