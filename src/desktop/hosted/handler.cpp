/*
 * Carries a window's requests to one instance and reworks the answers. Scripts and the address
 * form are answered here; the rest gets the session cookie, goes upstream, and comes back through
 * modifyResponse, which keeps new tokens and rewrites redirects and HTML. A failed or refused page
 * load ends in serveUnavailable instead. The session lives both in memory and in the suite file,
 * so the two are set and cleared together. The mutexes are not recursive: hooks and BaseURL() are
 * called after the lock is released.
 */
#include "desktop/hosted/handler.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "desktop/hosted/firstrun.hpp"
#include "desktop/hosted/rewrite.hpp"
#include "desktop/hosted/sse_client.hpp"
#include "desktop/process/start_trace.hpp"
#include "net/exchange.hpp"
#include "tmpl/loader.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web/assets.hpp"

namespace qv::desktop::hosted {

namespace {

// Sent with the scripts and with pages built or rewritten here, so the web view asks again rather
// than reusing one made for an earlier session or address.
constexpr std::string_view kNoStore = "no-cache, no-store, must-revalidate";
constexpr std::string_view kSingleProcessBridgePath = "/static/js/desktop-bridge.js";
// An instance that takes a page request and says nothing is shown as not answering after this,
// not after the exchange's own limit of minutes.
constexpr std::chrono::seconds kPageFirstByte{20};

bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The embedded copy of a page script; empty when the build carries none.
std::string_view embeddedScript(std::string_view treePath) {
    const embed::File* f = web::assets::All().find(treePath);
    return f ? f->data : std::string_view();
}

// An empty script still goes out as a 200, so a build without the asset loads nothing instead of
// reporting a failed request.
void serveScript(http::ResponseWriter& w, std::string_view script) {
    w.header().set("Content-Type", "application/javascript");
    w.header().set("Cache-Control", kNoStore);
    w.writeHeader(200);
    w.write(script);
}

// The path and query of the page the person is on (htmx's HX-Current-URL), "/" when unknown.
std::string currentPagePath(std::string_view currentURL) {
    const size_t scheme = currentURL.find("://");
    if (scheme == std::string_view::npos) return "/";
    const size_t path = currentURL.find('/', scheme + 3);
    if (path == std::string_view::npos) return "/";
    std::string out(currentURL.substr(path));
    if (const size_t hash = out.find('#'); hash != std::string::npos) out.resize(hash);
    // A path of this window only: never another origin ("//host"), nor a control character.
    if (out.empty() || out[0] != '/' || (out.size() > 1 && (out[1] == '/' || out[1] == '\\'))) return "/";
    // The result goes into a response header, where a line break could start another header. A
    // backslash is refused anywhere, since browsers read it as '/'. The unsigned type keeps UTF-8
    // bytes from turning negative and passing for control characters.
    for (unsigned char c : out)
        if (c < 0x20 || c == 0x7f || c == '\\') return "/";
    return out;
}

// The address with "https://" put in front when it names no scheme.
std::string withScheme(std::string_view address) {
    if (has(address, "://")) return std::string(address);
    return "https://" + std::string(address);
}

}  // namespace

std::string_view startRouteFor(std::string_view slug) {
    if (slug == "chat") return "/chat";
    if (slug == "notes") return "/notes";
    if (slug == "calendar") return "/calendar";
    if (slug == "contacts") return "/contacts";
    return {};
}

std::string CoreTokenFor(std::string_view instanceURL, const localcore::Info& core) {
    auto u = boost::urls::parse_uri(instanceURL);
    if (!u || core.token.empty() || core.port <= 0) return {};
    // The host is compared as text, without a lookup: "localhost" gets no token even though it
    // usually names the same machine.
    if (u->scheme() != "http" || u->has_userinfo() || u->encoded_host() != "127.0.0.1") return {};
    if (!u->has_port() || u->port() != std::to_string(core.port)) return {};
    return core.token;
}

std::string BridgePayload([[maybe_unused]] std::string_view type, std::string_view data) {
    std::string email;
    std::string dataJSON = "null";
    if (!data.empty()) {
        // The false argument turns off exceptions, so bad input comes back as a discarded value.
        // ordered_json keeps the members in the order they arrived, where plain json would sort
        // them.
        auto value = nlohmann::ordered_json::parse(data, nullptr, false);
        if (value.is_discarded()) return R"({"email":"","data":null})";
        // The text is parsed a second time just for the address. Trimming affects only the outer
        // copy: with an email of " x ", "data" keeps the spaces and the outer "email" is "x".
        if (auto obj = ParseEventPayload(data)) {
            auto it = obj->find("email");
            if (it != obj->end() && it->is_string()) email = text::trimSpace(it->get<std::string>());
        }
        dataJSON = json::encode(value, json::EncodeOptions{false, -1});
    }
    std::string out;
    json::Writer wr(out);
    wr.beginObject().key("data").encoded(dataJSON).key("email").string(email).endObject();
    return out;
}

// Decides the form of an answer: page loads get HTML the person can read or that moves the window
// on, other requests get a bare status or a header. Accept is the fallback for a web view that
// sends no Sec-Fetch-Dest.
bool looksLikeDocNav(const http::Request& r) {
    if (!front::isPageNavigation(r)) return false;
    const std::string_view dest = r.headers.get("Sec-Fetch-Dest");
    return dest == "document" || dest == "iframe" || has(r.headers.get("Accept"), "text/html");
}

Result<Handler::Target> Handler::makeTarget(std::string_view instanceURL, std::string coreToken) {
    if (Status st = checkWebScheme(instanceURL); !st) return st.error().wrap("instance address");
    const std::string address = withScheme(instanceURL);
    // parse_uri accepts only absolute addresses, so a bare host has to have its scheme added
    // first.
    auto u = boost::urls::parse_uri(address);
    if (!u) return Error("instance address: " + u.error().message() + ": " + text::quote(instanceURL));
    if (u->encoded_host().empty()) return Error("instance address: no host: " + text::quote(instanceURL));
    // Trailing slashes go because paths such as "/api/auth/check" are appended to the base, and
    // because Location values are matched against it as a prefix.
    std::string path(u->encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    Target t;
    t.baseURL = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port()) + path;
    t.coreToken = std::move(coreToken);
    // Reads t.coreToken because the parameter has already been moved from. The query goes to the
    // upstream only; in baseURL it would end up in front of appended paths.
    t.upstream = front::httpUpstream(u->has_query() ? t.baseURL + "?" + std::string(u->encoded_query()) : t.baseURL,
                                     t.coreToken, {.pageFirstByte = kPageFirstByte});
    return t;
}

// Builds a whole target and drops it, so the check accepts the same addresses as the factory and
// cannot drift from it.
Status CheckInstanceAddress(std::string_view instanceURL) {
    auto t = Handler::makeTarget(instanceURL, {});
    if (!t) return t.error();
    return Status::Ok();
}

Result<std::unique_ptr<Handler>> Handler::NewHandlerWithCoreToken(std::string_view instanceURL, std::string_view slug,
                                                                  std::string coreToken, Options opts) {
    auto t = makeTarget(instanceURL, std::move(coreToken));
    if (!t) return t.error();
    // The constructor is private, so make_unique cannot reach it. A slug without a start route
    // gives an empty string, which turns off both the redirect from "/" and the injection into
    // pages.
    return std::unique_ptr<Handler>(new Handler(std::move(*t), std::string(startRouteFor(slug)), std::move(opts)));
}

Handler::Handler(Target target, std::string startRoute, Options opts)
    : startRoute_(std::move(startRoute)), opts_(std::move(opts)), target_(std::move(target)) {
    // A failed load is not an error here: Token() tries the file again while no session is held.
    // No lock is needed, as no other thread has the object yet.
    if (auto loaded = suite::LoadSession(opts_.env); loaded && *loaded) sess_ = **loaded;
}

// Returns a copy, so a request keeps a matching address, token and upstream while Retarget swaps
// them, and the lock is not held during the exchange.
Handler::Target Handler::target() const {
    std::lock_guard lk(targetMu_);
    return target_;
}

std::string Handler::BaseURL() const {
    std::lock_guard lk(targetMu_);
    return target_.baseURL;
}

Status Handler::Retarget(std::string_view instanceURL, std::string coreToken) {
    auto t = makeTarget(instanceURL, std::move(coreToken));
    if (!t) return t.error();
    // Locked only once the new target is complete. Requests that already took their copy finish
    // against the old one.
    std::lock_guard lk(targetMu_);
    target_ = std::move(*t);
    return Status::Ok();
}

void Handler::onUnreachable(std::function<void()> hook) {
    std::lock_guard lk(targetMu_);
    unreachable_ = std::move(hook);
}

void Handler::onAddressChange(std::function<void(const std::string&)> hook) {
    std::lock_guard lk(targetMu_);
    addressChanged_ = std::move(hook);
}

// Forgets what belongs to the old instance and passes the choice on. The target itself is not
// changed here; that is left to the hook.
void Handler::addressChosen(const std::string& instanceURL) {
    std::function<void(const std::string&)> hook;
    {
        // The hook is copied and later called without the lock, so it can call Retarget, which
        // takes the same mutex.
        std::lock_guard lk(targetMu_);
        hook = addressChanged_;
    }
    // The held token was issued by the old instance: it must not reach another one.
    auto next = makeTarget(instanceURL, {});
    if (next && next->baseURL != BaseURL()) {
        // Memory and file both have to be cleared: Token() rereads the file when memory is empty
        // and would bring the old token back.
        setSession(std::nullopt);
        if (Status st = suite::ClearSession(opts_.env); !st)
            log::printf("[suite] session clear failed: {}", st.error().message);
    }
    log::printf("[suite] instance address changed to {}", instanceURL);
    // The new instance has shown nothing yet, so its early 500s get our page again.
    pageShown_ = false;
    if (hook) hook(instanceURL);
}

void Handler::serveUnavailable(http::ResponseWriter& w, int status, std::string_view cause, bool serverError) {
    bool canChange = false;
    {
        // The block ends before BaseURL() is called, which locks the same mutex. An empty path
        // below means the page offers no change of address.
        std::lock_guard lk(targetMu_);
        canChange = static_cast<bool>(addressChanged_);
    }
    const std::string page = unavailablePage(BaseURL(), cause, serverError, canChange ? kChangeAddressPath : "");
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.header().set("Cache-Control", kNoStore);
    w.writeHeader(status);
    w.write(page);
}

http::Handler Handler::handler() {
    // Captures this, so the Handler has to outlive the returned function.
    return [this](http::Request& r, http::ResponseWriter& w) { ServeHTTP(r, w); };
}

// While nobody is signed in, each call reads the file, so a session saved there by something else
// is picked up by the next request. Callers must not hold mu_.
std::string Handler::Token() {
    std::lock_guard lk(mu_);
    if (sess_) return sess_->token;
    if (auto loaded = suite::LoadSession(opts_.env); loaded && *loaded) {
        sess_ = **loaded;
        return sess_->token;
    }
    return {};
}

// Unlike Token(), this does not look in the file.
std::optional<suite::Session> Handler::Session() {
    std::lock_guard lk(mu_);
    return sess_;
}

void Handler::setSession(std::optional<suite::Session> s) {
    std::lock_guard lk(mu_);
    sess_ = std::move(s);
}

void Handler::ServeHTTP(http::Request& r, http::ResponseWriter& w) {
    // The page scripts come from this executable, so a window never runs an instance's copy.
    if (r.path == kBridgeScriptPath || r.path == kSingleProcessBridgePath) {
        serveScript(w, embeddedScript("js/qv-suite-bridge.js"));
        return;
    }
    if (r.path == kBannerScriptPath) {
        serveScript(w, embeddedScript("js/update-banner.js"));
        return;
    }
    if (r.path == kRuntimeScriptPath) {  // the shell's own runtime, as the loader asks for it
        serveScript(w, embeddedScript("js/desktop-runtime.js"));
        return;
    }
    if (r.path == kChangeAddressPath || r.path == kChoosePath) {
        bool offered = false;
        {
            std::lock_guard lk(targetMu_);
            offered = static_cast<bool>(addressChanged_);
        }
        if (offered) {  // the window's own address form: never forwarded
            FirstRunOptions o;
            o.env = opts_.env;
            // Made anew for each request, so the form opens with the address in use now.
            o.prefill = ChooserPrefill{BaseURL(), {}, true, "/"};
            FirstRunHandler([this](const std::string&, const std::string& url) { addressChosen(url); }, o)(r, w);
            return;
        }
    }
    front::repairBody(r, "[suite]");
    // Read once, so the redirect, the cookie and the sign-in choice below agree even if another
    // thread signs out meanwhile.
    const std::string token = Token();
    // A signed-in chat window asking for "/" is sent to "/chat". Without a token, "/" becomes the
    // sign-in page further down.
    if (!startRoute_.empty() && r.path == "/" && !token.empty()) {
        serveJSRedirect(r, w, startRoute_);
        return;
    }
    // A cookie the request already carries wins over the held token.
    if (!token.empty() && !front::hasAuthCookie(r)) front::addSessionCookie(r, token);
    r.headers.set(front::kAppHeader, kSuiteAppValue);

    bool signIn = false;
    // Only the forwarded request changes; the web view still believes it is at "/". htmx requests
    // are left alone, as they expect a fragment rather than a full sign-in page.
    if (r.path == "/" && r.headers.get("HX-Request").empty() && token.empty()) {
        (void)r.setTarget(r.rawQuery.empty() ? "/login" : "/login?" + r.rawQuery);
    } else if (r.path == "/api/auth/login" && r.method == "POST") {
        signIn = true;
    } else if (r.path == "/api/auth/logout") {
        // Comes after the cookie was added, so the instance still learns which session to end, and
        // before forwarding, so the window is signed out even if the instance cannot be reached.
        setSession(std::nullopt);
        if (Status st = suite::ClearSession(opts_.env); !st)
            log::printf("[suite] session clear failed: {}", st.error().message);
    }

    const Target t = target();
    if (startTraceOn()) startMark("proxy: " + r.method + " " + r.path);
    auto resp = t.upstream(r);
    if (startTraceOn()) startMark("proxy: answered " + r.path + " " + std::to_string(resp ? resp->status : 502));
    if (!resp) {
        log::printf("[suite] proxy: {} {}: {}", r.method, r.path, resp.error().message);
        std::function<void()> hook;
        {
            std::lock_guard lk(targetMu_);
            hook = unreachable_;
        }
        if (hook) hook();
        if (looksLikeDocNav(r)) return serveUnavailable(w, 502, plainConnectionCause(resp.error().message), false);
        // A fragment of the page (a click on a folder, a poll): the window loads the page it
        // shows again, which brings our page while the instance stays away, instead of leaving a
        // stale list that no click changes.
        if (r.headers.get("HX-Request") == "true")
            w.header().set("HX-Redirect", currentPagePath(r.headers.get("HX-Current-URL")));
        w.writeHeader(502);
        return;
    }
    if (looksLikeDocNav(r)) {
        const int st = resp->status;
        // Before any page was shown, a 500 is replaced by our page; afterwards it passes through
        // as the instance's own, while a 503 is still replaced.
        if (st >= 500 && st <= 599 && (!pageShown_ || st == 502 || st == 503 || st == 504)) {
            log::printf("[suite] proxy: {} {}: the instance answered {}", r.method, r.path, st);
            return serveUnavailable(w, st, "It answered with an error (status " + std::to_string(st) + ").", true);
        }
        // A redirect or a 404 counts too: it proves the instance itself is answering.
        if (st < 500) pageShown_ = true;
    } else if (r.headers.get("HX-Request") == "true" &&
               (resp->status == 502 || resp->status == 503 || resp->status == 504)) {
        // A gateway in front of the instance says it is gone: as above.
        log::printf("[suite] proxy: {} {}: the instance answered {}", r.method, r.path, resp->status);
        w.header().set("HX-Redirect", currentPagePath(r.headers.get("HX-Current-URL")));
        w.writeHeader(resp->status);
        return;
    }
    modifyResponse(*resp, r);
    // Has to follow modifyResponse, whose token capture keeps the email of a session already held.
    // This replaces the whole session, so signing in as someone else also updates the email.
    if (signIn) captureLogin(*resp);
    for (const auto& f : resp->headers.fields()) {
        // Hop-by-hop fields concern the upstream connection only, and the length may no longer fit
        // a rewritten body. Fields are added, not set, so that several Set-Cookie lines survive.
        if (front::isHopByHop(f.name) || text::equalFoldASCII(f.name, "Content-Length")) continue;
        w.header().add(f.name, f.value);
    }
    w.writeHeader(resp->status);
    w.write(resp->body);
}

void Handler::modifyResponse(front::UpstreamResponse& resp, const http::Request& forwarded) {
    captureRotatedToken(resp);

    // Only at a boundary: https://inst.example.evil/x is not under https://inst.example.
    std::string location(resp.headers.get("Location"));
    const std::string baseURL = BaseURL();
    if (!location.empty() && text::startsWith(location, baseURL)) {
        const std::string_view rest = std::string_view(location).substr(baseURL.size());
        if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#') {
            location = std::string(rest);
            resp.headers.set("Location", location);
        }
    }

    // The 3xx becomes a 200 page that moves the window to the location. A 304 without a Location
    // passes unchanged. The new page is HTML, so it also runs through the rewriting below.
    if (resp.status >= 300 && resp.status <= 399 && !location.empty() && looksLikeDocNav(forwarded)) {
        resp.body = front::redirectPage(location);
        resp.status = 200;
        resp.headers.remove("Location");
        // The old encoding described the discarded body; if it stayed, the plain page would be
        // sent to gunzip.
        resp.headers.remove("Content-Encoding");
        resp.headers.set("Content-Type", "text/html; charset=utf-8");
        resp.headers.set("Cache-Control", kNoStore);
        resp.headers.set("Content-Length", std::to_string(resp.body.size()));
    }

    if (!text::startsWith(resp.headers.get("Content-Type"), "text/html") || forwarded.method == "HEAD") return;
    std::string page = std::move(resp.body);
    if (resp.headers.get("Content-Encoding") == "gzip") {
        auto decoded = gunzip(page);
        if (!decoded) {
            log::printf("[suite] gzip decode failed: {} — passing through", decoded.error().message);
            // The body was moved out above, so it has to be put back; the encoding header is still
            // in place and matches it.
            resp.body = std::move(page);
            return;
        }
        page = std::move(*decoded);
        // The body is now plain text, and the web view would fail trying to decompress it.
        resp.headers.remove("Content-Encoding");
        resp.headers.remove("Content-Length");
    }
    page = RewriteHTML(page, tmpl::kBodyMirrorScript);
    if (!startRoute_.empty()) page = injectStartRoute(page, startRoute_);
    resp.body = std::move(page);
    resp.headers.set("Content-Length", std::to_string(resp.body.size()));
    resp.headers.set("Cache-Control", kNoStore);
}

void Handler::captureRotatedToken(const front::UpstreamResponse& resp) {
    for (const front::SetCookie& c : front::readSetCookies(resp.headers)) {
        if (c.name != "authToken" || c.value.empty()) continue;
        if (c.maxAgeSet && c.maxAge <= 0) continue;  // a deletion, as sign-out sends
        // Comparing first avoids a file write whenever the instance merely repeats the current
        // token.
        if (c.value != Token()) saveSessionToken(c.value);
    }
}

void Handler::captureLogin(const front::UpstreamResponse& resp) {
    for (const front::SetCookie& c : front::readSetCookies(resp.headers)) {
        if (!text::equalFoldASCII(c.name, "authToken") || c.value.empty()) continue;
        saveLoginSession(c.value);
        return;
    }
}

// A renewal changes the token alone: email and address stay, and no request is made. The copy lets
// the file be written after mu_ is released.
void Handler::saveSessionToken(const std::string& token) {
    std::optional<suite::Session> copy;
    {
        std::lock_guard lk(mu_);
        if (sess_) {
            sess_->token = token;
            copy = *sess_;
        }
    }
    if (copy) {
        if (Status st = suite::Save(*copy, opts_.env); st) log::printf("[suite] rotated session token persisted");
        else log::printf("[suite] rotated-session save failed: {}", st.error().message);
        return;
    }
    // No session was held, so the email is unknown and has to be asked for. That is a network
    // request, hence made without the lock.
    suite::Session s{token, resolveEmail(token), BaseURL()};
    setSession(s);
    if (Status st = suite::Save(s, opts_.env); !st) log::printf("[suite] session save failed: {}", st.error().message);
}

// Replaces the session without looking at the old one. If saving fails, the sign-in still holds in
// memory for as long as this Handler lives.
void Handler::saveLoginSession(const std::string& token) {
    suite::Session s{token, resolveEmail(token), BaseURL()};
    setSession(s);
    if (Status st = suite::Save(s, opts_.env); st) log::printf("[suite] central session saved for {}", s.email);
    else log::printf("[suite] session save failed: {}", st.error().message);
}

// Any failure gives an empty email, and callers store the session all the same: the token works
// without it. The call runs on the request's thread, so a slow check delays that answer by up to
// checkTimeout.
std::string Handler::resolveEmail(const std::string& token) {
    const Target t = target();
    net::Exchange ex;
    ex.url = t.baseURL + "/api/auth/check";
    // This request bypasses ServeHTTP, so the cookie and the core token have to be added by hand.
    ex.headers.push_back("Cookie: authToken=" + token);
    if (!t.coreToken.empty()) ex.headers.push_back(std::string(localcore::kTokenHeader) + ": " + t.coreToken);
    ex.timeout = opts_.checkTimeout;
    ex.replyCap = 64 * 1024;
    auto reply = net::perform(ex);
    if (!reply || reply->status != 200) return {};
    // Invalid JSON gives a discarded value, which is not an object, so the next test covers both
    // cases.
    auto v = nlohmann::json::parse(reply->body, nullptr, false);
    if (!v.is_object()) return {};
    auto auth = v.find("authenticated");
    auto email = v.find("email");
    // The type is tested before get, which throws on a mismatch: "authenticated":"yes" counts as
    // not signed in.
    if (auth == v.end() || !auth->is_boolean() || !auth->get<bool>()) return {};
    if (email == v.end() || !email->is_string()) return {};
    return email->get<std::string>();
}

void Handler::serveJSRedirect(const http::Request& r, http::ResponseWriter& w, const std::string& target) {
    if (looksLikeDocNav(r)) {
        const std::string page = front::redirectPage(target);
        w.header().set("Content-Type", "text/html; charset=utf-8");
        w.header().set("Cache-Control", kNoStore);
        w.writeHeader(200);
        w.write(page);
        return;
    }
    // A 303 makes the client fetch the target with GET, whatever method it used here.
    w.header().set("Location", target);
    w.writeHeader(303);
}

}  // namespace qv::desktop::hosted
