// The route table's registrations. Each route family (web/<app>/<app>_routes.hpp) returns its rows:
// the pattern, the guard chain, the delegated use of session routes, whether the route
// changes data or exists only in test mode, and the handler bound to the family's handler
// objects. registerRoutes() builds each row's own guard instances around its handler.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "http/router.hpp"
#include "util/result.hpp"
#include "web/reply.hpp"

namespace qv::web {

enum class Guard {
    Open,             // no guard
    Session,          // Auth
    SessionPostOnly,  // Auth around requirePost
    APIKey,           // APIKeyAuth
    // A setting a fresh install needs before anyone can sign in: on this computer only, open
    // while no account exists, afterwards the session guard (and the row's administrator rule).
    FirstRun,
};

enum class DelegatedUse { None, Read, Edit, Send };

// A row's handler. It has no default, so a row that leaves it out does not compile; one made
// from an empty callable (a handler object that was never built) stops registerRoutes.
class RouteHandler {
public:
    template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, RouteHandler> && std::constructible_from<http::Handler, F>)
        RouteHandler(F&& f)
        : h_(std::forward<F>(f)) {}

    explicit operator bool() const { return static_cast<bool>(h_); }
    void operator()(http::Request& r, http::ResponseWriter& w) const { h_(r, w); }
    const http::Handler& handler() const { return h_; }

private:
    http::Handler h_;
};

struct Registration {
    std::string pattern;
    Guard guard = Guard::Open;
    DelegatedUse use = DelegatedUse::None;  // session routes only
    bool writes = false;                    // changes data: read methods get 405 (inside the guards)
    bool testOnly = false;                  // registered only with TestRoutes::Register
    RouteHandler handler;
    http::RouteOptions options = {};
    bool adminOnly = false;  // administrators only: others get requireAdmin's 403, on the head
};

// Method `m` of the handler object `obj`, which the route keeps alive: a writer method
// (Request&, ResponseWriter&) or a reply method returning Result<Reply> (adapted here, once).
// A null object gives an empty handler.
template <class H, class M>
RouteHandler bindMethod(std::shared_ptr<H> obj, M m) {
    if (!obj) return http::Handler();
    if constexpr (std::is_invocable_v<M, H&, http::Request&, http::ResponseWriter&>) {
        return [obj = std::move(obj), m](http::Request& r, http::ResponseWriter& w) { ((*obj).*m)(r, w); };
    } else {
        static_assert(std::is_invocable_r_v<Result<Reply>, M, H&, http::Request&>, "not a handler method");
        return adaptReplyHandler([obj = std::move(obj), m](http::Request& r) { return ((*obj).*m)(r); });
    }
}

// 405 for GET, HEAD and OPTIONS: data-changing routes are never served on a read method.
http::Handler refuseReadMethods(http::Handler inner);

// The row's handler with its method rule: what runs once the guards have let a request in.
http::Handler withMethodRule(const Registration& row);

// True for an administrator; else writes adminRefusal's 403 {"error":"Admin access required"}.
bool requireAdmin(const http::Request& r, http::ResponseWriter& w);

// Makers of fresh guard instances, supplied by the authentication module.
struct GuardFactories {
    std::function<http::Handler(http::Handler inner, DelegatedUse use)> session;  // Auth
    std::function<http::Handler(http::Handler inner)> postOnly;                   // requirePost
    std::function<http::Handler(http::Handler inner)> apiKey;                     // APIKeyAuth
    // FirstRun: `beforeAnyAccount` while no account exists, else `signedIn`.
    std::function<http::Handler(http::Handler beforeAnyAccount, http::Handler signedIn)> firstRun;
};

enum class TestRoutes { Skip, Register };

// Registers every row in order, test-only rows only with TestRoutes::Register. A row without
// a handler is an error, and so is a guarded row whose guard maker is missing (never an
// unguarded route) and a pattern registered twice. Each row's guards, method rule and
// administrator check also run on their own for the server's head checks, so that no body
// is read for a request they refuse.
Status registerRoutes(http::Router& router, std::vector<Registration> rows, const GuardFactories& guards,
                      TestRoutes testRoutes);

}  // namespace qv::web
