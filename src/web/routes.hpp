// The route table's registrations. Each route family adds its rows as it lands; a row
// names its pattern, its guard chain and (for session routes) the delegated use, and
// registerRoutes() builds that route's own guard instances around its handler.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "util/result.hpp"

namespace qv::web {

enum class Guard {
    Open,             // no guard
    Session,          // Auth
    SessionPostOnly,  // Auth around requirePost
    APIKey,           // APIKeyAuth
};

enum class DelegatedUse { None, Read, Edit, Send };

struct Registration {
    std::string pattern;
    Guard guard = Guard::Open;
    DelegatedUse use = DelegatedUse::None;
    http::Handler handler;
    http::RouteOptions options;
};

// Makers of fresh guard instances, supplied by the authentication module.
struct GuardFactories {
    std::function<http::Handler(http::Handler inner, DelegatedUse use)> session;  // Auth
    std::function<http::Handler(http::Handler inner)> postOnly;                   // requirePost
    std::function<http::Handler(http::Handler inner)> apiKey;                     // APIKeyAuth
};

// Registers every row in order. A guarded row whose guard maker is missing is an error,
// never an unguarded route; so is a pattern registered twice.
Status registerRoutes(http::Router& router, std::vector<Registration> rows, const GuardFactories& guards);

}  // namespace qv::web
