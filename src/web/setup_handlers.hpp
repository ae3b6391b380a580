// The first-run set-up: its page and the page's own requests. Both answer only while no database
// is configured.
#pragma once

#include <memory>
#include <string>

#include "config/config.hpp"
#include "http/handler.hpp"
#include "util/result.hpp"
#include "web/reply.hpp"

namespace qv::web {

class Views;
struct SetupForm;

class SetupHandler {
public:
    // The page text is rendered once here; env decides DBConfigured per request.
    SetupHandler(std::string pageText, config::EnvLookup env) : page_(std::move(pageText)), env_(std::move(env)) {}
    // The registry's "pages/setup.html", which takes no data.
    static Result<std::shared_ptr<const SetupHandler>> from(const Views& views, config::EnvLookup env);
    static Result<std::shared_ptr<const SetupHandler>> loadEmbedded(config::EnvLookup env);
    // 303 to /login once a database is configured; else the page as rendered at start.
    Result<Reply> Page(http::Request& r) const;

private:
    std::string page_;
    config::EnvLookup env_;
};

// The setup page's own requests, answered only while no database is configured (else 404, as
// if unregistered): POST /api/setup/test-db, /api/setup/test-imap and /api/setup/test-smtp
// (a connection test of the form's settings), POST /api/setup/install and GET
// /api/setup/progress. The installation opens the chosen database, creates its tables and then
// writes setup.json (owner-only; refused when one exists already) with a fresh session secret,
// one step at a time on a thread of its own; progress is {"step","total","label","status"
// ("idle", "running", "done" or "error"),"error"}. Replies carry {"success":true} or {"error":…}.
class SetupAPI {
public:
    explicit SetupAPI(config::EnvLookup env);
    ~SetupAPI();
    SetupAPI(const SetupAPI&) = delete;
    SetupAPI& operator=(const SetupAPI&) = delete;

    Result<Reply> ServeHTTP(http::Request& r) const;

private:
    Reply progress(const http::Request& r) const;
    Reply install(const SetupForm& form) const;

    struct State;
    config::EnvLookup env_;
    std::unique_ptr<State> state_;
};

}  // namespace qv::web
