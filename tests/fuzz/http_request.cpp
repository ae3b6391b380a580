// Whole requests through the assembled server's handler chain (SQLite in a temporary folder, the
// mail servers on a refused loopback port): the input is "METHOD TARGET", header lines, an empty
// line and the body. "@" in a cookie header stands for a signed-in account's session token (not an
// administrator: the administration routes would switch databases and write archives).
// Each request runs as the server runs it: the head check first (guards only, no body), then,
// when that let it in, the whole request. The replies' status classes must hold:
//  - every status is between 200 and 599;
//  - a head check's refusal is the final answer: the whole request gets the same status;
//  - without the session token, a 2xx comes only from an open route or a static file;
//  - a 4xx or 5xx never carries the store's, an engine's or a mail client's own text.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "auth/sessions.hpp"
#include "auth/tokens.hpp"
#include "config/config.hpp"
#include "fuzz_check.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/accounts.hpp"
#include "store/handle.hpp"
#include "store/mail/labels.hpp"
#include "support/internal_text.hpp"
#include "util/text.hpp"

namespace {

using namespace qv;

constexpr std::string_view kAccount = "fuzz@example.test";

struct Server {
    std::string dir;
    std::unique_ptr<app::App> app;
    std::string token;
};

Server& server() {
    static Server* s = [] {
        auto* out = new Server;
        char tmpl[] = "/tmp/qv-fuzz-request-XXXXXX";
        out->dir = ::mkdtemp(tmpl);
        auto cfg = std::make_shared<config::Config>();
        cfg->DBName = "sqlite";
        cfg->SQLitePath = out->dir + "/quorvane.db";
        cfg->JWTSecret = "0123456789abcdef0123456789abcdef-fuzz";
        cfg->EncryptionKey = std::string(32, 'k');
        config::MailServerSettings mail;
        mail.IMAPHost = mail.SMTPHost = "127.0.0.1";
        mail.IMAPPort = mail.SMTPPort = 9;  // refused at once
        cfg->SetMailServer(mail);
        app::Options opts;
        opts.env = config::mapEnv({});
        opts.connect.env = config::mapEnv({});
        opts.store = std::make_shared<store::Handle>();
        app::Services services = app::defaultServices(opts.env);
        services.bindMailLoops = nullptr;
        services.startIdleLoopsForAllUsers = nullptr;
        services.newOutboxWorker = nullptr;
        services.newSchedulerWorker = nullptr;
        services.ownershipReconciler = nullptr;
        auto built = app::NewDesktop(cfg, out->dir, std::move(services), opts);
        if (!built) {
            std::fprintf(stderr, "server: %s\n", built.error().message.c_str());
            std::abort();
        }
        out->app = std::move(*built);
        auto& db = *out->app->env().store->pool();
        auto sealed = cfg->EncryptPassword("secret");
        if (!sealed || !store::CreateUser(db, kAccount, "", *sealed, false) ||
            !store::EnsureSystemLabels(db, kAccount)) {
            std::fprintf(stderr, "server: the account could not be made\n");
            std::abort();
        }
        auto token = auth::GenerateWebToken(kAccount, 0, *cfg);
        auto claims = token ? auth::VerifyToken(*token, *cfg) : Result<auth::Claims>(Error("no token"));
        if (!claims || !auth::RecordSession(db, claims->ID, kAccount, auth::kClassWeb)) {
            std::fprintf(stderr, "server: no session\n");
            std::abort();
        }
        out->token = *token;
        static std::string folder = out->dir;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        return out;
    }();
    return *s;
}

// Routes without a guard, and the static files.
bool openPath(std::string_view path) {
    for (std::string_view exact : {"/", "/login", "/api/auth/login", "/api/auth/logout", "/api/auth/check",
                                   "/api/version", "/setup", "/api/asset-version"})
        if (path == exact) return true;
    for (std::string_view tree : {"/api/setup/", "/download/", "/static/"})
        if (text::startsWith(path, tree)) return true;
    return false;
}

// A stream a handler started ends here: nothing reads it.
void endStream(const http::ResponseWriter& w) {
    if (w.stream()) w.stream()->finish(http::StreamEnd::Departed);
}

// Splits the input; false when the request line is not one the server's parser passes on.
bool parse(std::string_view in, const std::string& token, http::Request& r, std::string& body, bool& signedIn) {
    auto line = [&in](std::string_view& out) {
        size_t nl = in.find('\n');
        if (nl == std::string_view::npos) return false;
        out = in.substr(0, nl);
        if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
        in.remove_prefix(nl + 1);
        return true;
    };
    std::string_view first;
    if (!line(first)) return false;
    size_t sp = first.find(' ');
    if (sp == std::string_view::npos || sp == 0) return false;
    std::string_view method = first.substr(0, sp), target = first.substr(sp + 1);
    for (char c : method)
        if (c < 'A' || c > 'Z') return false;
    for (char c : target)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
    if (target.empty() || target.front() != '/' || !r.setTarget(target)) return false;
    r.method = std::string(method);
    r.host = "127.0.0.1";
    signedIn = false;
    std::string_view h;
    while (line(h) && !h.empty()) {
        size_t colon = h.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        std::string value = text::trimSpace(h.substr(colon + 1));
        if (size_t at = value.find('@'); at != std::string::npos && value.find("authToken=") != std::string::npos) {
            value.replace(at, 1, token);
            signedIn = true;
        }
        for (char c : value)
            if (c == '\0' || c == '\r' || c == '\n') return false;
        r.headers.add(h.substr(0, colon), value);
    }
    body.assign(in);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Server& s = server();
    http::Request head;
    std::string body;
    bool signedIn = false;
    if (!parse(fuzz::bytes(data, size), s.token, head, body, signedIn)) return 0;
    const std::string what = head.method + " " + head.target;

    head.headOnly = true;
    http::ResponseWriter refused;
    s.app->Handler(head, refused);
    endStream(refused);
    if (refused.statusWritten()) QV_FUZZ_CHECK(refused.status() >= 200 && refused.status() <= 599, what);

    http::Request whole = head;
    whole.headOnly = false;
    whole.context = http::Context();
    whole.body = http::Body::fromString(body);
    http::ResponseWriter w;
    s.app->Handler(whole, w);
    endStream(w);
    const int status = w.status();
    QV_FUZZ_CHECK(status >= 200 && status <= 599, what);
    if (refused.statusWritten()) QV_FUZZ_CHECK(status == refused.status(), what);
    if (!signedIn && status / 100 == 2) QV_FUZZ_CHECK(openPath(whole.path), what);
    if (status >= 400) QV_FUZZ_CHECK(!qv::testing::holdsInternalText(w.body(), fuzz::bytes(data, size)), what);
    return 0;
}
