// The path-pattern router of the route table.
//
// Patterns: "/exact" matches only that path; "/tree/" matches itself and every path below
// it; "METHOD /path" matches that path for that method only (GET also takes HEAD). The
// longest matching pattern wins, a method-qualified one before a plain one of the same
// path; registration order plays no part.
//
// Before matching, the router answers itself: 301 to "/tree/" (query kept) for "/tree"
// when "/tree/" is a pattern and "/tree" is not, and 301 to the cleaned path for a path
// with empty, "." or ".." elements. Nothing matched: 404 "404 page not found".
//
// Registration happens once at start, before serving; matching is then read-only and safe
// from any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/handler.hpp"
#include "util/result.hpp"

namespace qv::http {

struct RouteOptions {
    // Largest request body the route accepts; 0: the server's default.
    uint64_t maxBodyBytes = 0;
    // The handler never blocks (no store, no network): run it on the I/O thread.
    bool nonBlocking = false;
    // The handler waits long on another server (sign-in checks): run it on the server's
    // separate lane, so that however many wait, the workers keep serving everything else.
    bool slowLane = false;
    // The JSON body of the 413 for a body over that limit (a literal: it must outlive the
    // router); empty: {"error":"request body too large"}.
    std::string_view tooLargeBody = {};
    // A multipart/form-data body is parsed as it arrives (FormSpool): each file part gets a
    // file of its own, in formPartFolder when one can be made there (empty: the temporary
    // folder; the text must outlive the router), for a handler that keeps uploads on that
    // file system.
    bool spoolFormParts = false;
    std::string_view formPartFolder = {};
};

class Router {
public:
    // Errors: an empty or malformed pattern, or one already registered. admit: the route's
    // guards on their own, run for a head check (Request::headOnly) in place of the handler;
    // empty: the route takes any head.
    Status handle(std::string_view pattern, Handler handler, RouteOptions opts = {}, Handler admit = {});

    // A head check gets the router's own answers (redirects, not found) and the route's admit
    // handler; a request it lets in gets no reply.
    void serve(Request& r, ResponseWriter& w) const;
    // serve() as a handler; the router must outlive it.
    Handler handler() const;

    // The options of the route a request would reach (defaults when the router itself
    // answers), read by the server before the body arrives.
    RouteOptions optionsFor(const Request& r) const;

    bool has(std::string_view pattern) const;
    size_t size() const;

private:
    struct Route {
        std::string pattern;
        Handler handler;
        RouteOptions options;
        Handler admit;
    };
    enum class Outcome { Serve, RedirectSlash, RedirectClean, NotFound };
    struct Decision {
        Outcome outcome = Outcome::NotFound;
        const Route* route = nullptr;
        std::string location;
    };

    Decision decide(const Request& r) const;
    const Route* lookup(std::string_view method, std::string_view path, bool& exact) const;

    std::unordered_map<std::string, Route> exact_;     // "/path"
    std::unordered_map<std::string, Route> methods_;   // "METHOD /path"
    std::map<std::string, Route, std::less<>> trees_;  // "/tree/"
};

}  // namespace qv::http
