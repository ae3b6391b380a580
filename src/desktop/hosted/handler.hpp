// The asset handler of a suite window: every request of the window's web view passes through it
// to the instance the window shows (a hosted instance, or the local core on loopback). It keeps
// the suite session (adds the authToken cookie, captures it at sign-in and on renewal, forgets it
// on sign-out), marks requests as the suite's (X-QV-App "suite"), sends the core token only to the
// local core, rebuilds bodies the web view lost, answers the suite bridge, update banner and
// shell runtime scripts itself, and rewrites what comes back: relative redirects, redirect pages for page
// navigations, and every HTML page through RewriteHTML.
//
// Thread-safe: ServeHTTP, Token and Session may run on several threads at once; the held
// session is guarded by one mutex, which is never held across a file write or a request; the
// target (address, core token) by another, so Retarget may run while requests are served.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/env.hpp"
#include "desktop/data/suite.hpp"
#include "desktop/front/front.hpp"
#include "desktop/localcore/localcore.hpp"
#include "http/handler.hpp"
#include "util/result.hpp"

namespace qv::desktop::hosted {

inline constexpr std::string_view kSuiteAppValue = "suite";
// The window's own address form (served by the Handler, never forwarded).
inline constexpr std::string_view kChangeAddressPath = "/_suite/address";

// The start path of an application by slug: "/chat", "/notes", "/calendar", "/contacts"; empty
// for mail (and any other slug).
std::string_view startRouteFor(std::string_view slug);

// The core token for an instance address: the core's token only when the address is exactly
// http://127.0.0.1:<core port> (scheme, host and port compared after parsing; user info, another
// host spelled with that prefix, https or another port get nothing).
std::string CoreTokenFor(std::string_view instanceURL, const localcore::Info& core);

// The page event for one stream event: {"data":<data as JSON, null when empty>,"email":"…"}, the
// address taken (trimmed) from the data's email member when it is a text. Data that is not JSON
// gives {"email":"","data":null}.
std::string BridgePayload(std::string_view type, std::string_view data);

// True for a GET page load: no HX-Request, an Accept without "application/json", a
// Sec-Fetch-Mode without "cors", and Sec-Fetch-Dest "document" or "iframe" or an Accept with
// "text/html".
bool looksLikeDocNav(const http::Request& r);

// Nothing when a Handler can be built for the address; else the reason it cannot ("instance
// address: …", e.g. "instance address: no host: \"\"" for an empty one).
Status CheckInstanceAddress(std::string_view instanceURL);

class Handler {
public:
    struct Options {
        config::EnvLookup env = config::processEnv();    // where the suite folder is found
        std::chrono::milliseconds checkTimeout{10'000};  // resolveEmail's request
    };

    // Errors: the address's parse error ("instance address: …"). An address without a scheme is
    // taken as https://<address>; a trailing "/" of its path is dropped.
    static Result<std::unique_ptr<Handler>> NewHandlerWithCoreToken(std::string_view instanceURL, std::string_view slug,
                                                                    std::string coreToken, Options opts);
    friend Status CheckInstanceAddress(std::string_view instanceURL);
    static Result<std::unique_ptr<Handler>> NewHandlerWithCoreToken(std::string_view instanceURL, std::string_view slug,
                                                                    std::string coreToken) {
        return NewHandlerWithCoreToken(instanceURL, slug, std::move(coreToken), Options{});
    }

    void ServeHTTP(http::Request& r, http::ResponseWriter& w);
    http::Handler handler();

    // The held session's token; while none is held, the suite session file is read again (and
    // what it holds is kept). Empty when there is none.
    std::string Token();
    std::optional<suite::Session> Session();
    // scheme "://" host, and the configured path.
    std::string BaseURL() const;

    // The local core was replaced: later requests go to `instanceURL` with its token. Error: the
    // address's parse error (the target stays as it was).
    Status Retarget(std::string_view instanceURL, std::string coreToken);
    // Told (on the request's thread) when the instance could not be reached at all; set before
    // the window serves.
    void onUnreachable(std::function<void()> hook);
    // Lets the window's page for an unavailable instance offer "Change address": the chooser's
    // address form at kChangeAddressPath, whose choice (scheme-checked, probed and saved in the
    // suite file) is handed to `hook` on the request's thread; the session of the old instance
    // is forgotten first. Set before the window serves; without it the page offers "Try again"
    // alone.
    void onAddressChange(std::function<void(const std::string& instanceURL)> hook);

private:
    void setSession(std::optional<suite::Session> s);
    // Upstream answer → what the window receives (the Part's response chain).
    void modifyResponse(front::UpstreamResponse& resp, const http::Request& forwarded);
    void captureRotatedToken(const front::UpstreamResponse& resp);
    void captureLogin(const front::UpstreamResponse& resp);
    void saveSessionToken(const std::string& token);
    void saveLoginSession(const std::string& token);
    std::string resolveEmail(const std::string& token);
    void serveJSRedirect(const http::Request& r, http::ResponseWriter& w, const std::string& target);
    // The page of ours for a page load the instance could not answer (status 502) or answered
    // with `status` 5xx.
    void serveUnavailable(http::ResponseWriter& w, int status, std::string_view cause, bool serverError);
    void addressChosen(const std::string& instanceURL);

    struct Target {
        std::string baseURL, coreToken;
        front::Upstream upstream;
    };
    Target target() const;
    static Result<Target> makeTarget(std::string_view instanceURL, std::string coreToken);
    Handler(Target target, std::string startRoute, Options opts);

    const std::string startRoute_;
    const Options opts_;
    mutable std::mutex targetMu_;  // guards target_, unreachable_ and addressChanged_
    Target target_;
    std::function<void()> unreachable_;
    std::function<void(const std::string&)> addressChanged_;
    // A page of the instance has been shown: later 500s are its own pages; until then, and for
    // a gateway's 502/503/504 at any time, the window shows why instead.
    std::atomic<bool> pageShown_{false};
    std::mutex mu_;  // guards sess_
    std::optional<suite::Session> sess_;
};

}  // namespace qv::desktop::hosted
