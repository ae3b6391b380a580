/*
 * Backs the first-run set-up: a page rendered once, connection tests, and an install that runs on
 * a thread of its own. ServeHTTP checks the route, the configured state, the method and the body
 * in that order, decodes the form, then either answers a test directly or passes the form to
 * install. There the shared State is claimed, the worker started and the request answered; the
 * worker opens the database, creates the tables and writes the configuration. It records each step
 * in State, where progress reads it under the same mutex.
 */
#include "web/setup_handlers.hpp"

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/reply.hpp"
#include "http/request.hpp"
#include "setup/probe.hpp"
#include "util/file_write.hpp"
#include "util/log.hpp"
#include "web/request_kit.hpp"
#include "web/setup_form.hpp"
#include "web/views.hpp"

namespace qv::web {

namespace {

constexpr uint64_t kSetupBodyLimit = 64 * 1024;
constexpr int kSetupSteps = 3;

Reply setupFail(int status, std::string_view message) {
    return Reply::json(status, nlohmann::ordered_json{{"error", message}});
}

Reply setupSuccess() { return Reply::json(200, nlohmann::ordered_json{{"success", true}}); }

// A failure the operator cannot fix from the form's wording: a fixed answer, the cause in the log.
Reply setupFailLogged(std::string_view answer, std::string_view cause) {
    log::printf("[setup] {}: {}", answer, cause);
    return setupFail(502, answer);
}

Reply setupNotFound() {
    return Reply::capture([](http::ResponseWriter& w) { http::notFound(w); });
}

}  // namespace

Result<std::shared_ptr<const SetupHandler>> SetupHandler::from(const Views& views, config::EnvLookup env) {
    auto text = views.setup().render(views.setup().name(), tmpl::Value());
    if (!text) return text.error();
    return std::make_shared<const SetupHandler>(std::move(*text), std::move(env));
}

Result<std::shared_ptr<const SetupHandler>> SetupHandler::loadEmbedded(config::EnvLookup env) {
    auto views = Views::loadEmbedded();
    if (!views) return views.error();
    return from(**views, std::move(env));
}

Result<Reply> SetupHandler::Page(http::Request& r) const {
    // Asked on each request, so the page gives way to /login once DBConfigured turns true, with
    // the same handler still in place.
    if (config::DBConfigured(env_)) return redirectReply(r, "/login", 303);
    return Reply::html(page_);
}

struct SetupAPI::State {
    std::mutex mu;  // guards the progress fields
    int step = 0;
    std::string label, status = "idle", error;
    // Declared last so that it is destroyed first: a jthread joins in its destructor, so a running
    // install ends before the mutex and strings it uses are gone.
    std::jthread worker;

    void set(int s, std::string l) {
        std::lock_guard lock(mu);
        step = s;
        label = std::move(l);
    }
    // Status and error change under one lock, so a poll cannot see "error" paired with an earlier
    // text.
    void finish(std::string st, std::string err = {}) {
        std::lock_guard lock(mu);
        status = std::move(st);
        error = std::move(err);
    }
    // The install failed at a step: a fixed text for the page, the cause in the log.
    void fail(std::string_view what, std::string_view cause) {
        log::printf("[setup] {}: {}", what, cause);
        finish("error", std::string(what));
    }
};

SetupAPI::SetupAPI(config::EnvLookup env) : env_(std::move(env)), state_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs the complete State to delete it. Destruction blocks until
// a running install ends.
SetupAPI::~SetupAPI() = default;

Reply SetupAPI::progress(const http::Request& r) const {
    if (r.method != "GET" && r.method != "HEAD") return methodNotAllowedReply("GET, HEAD");
    std::lock_guard lock(state_->mu);
    nlohmann::ordered_json p{
        {"step", state_->step}, {"total", kSetupSteps}, {"label", state_->label}, {"status", state_->status}};
    if (state_->status == "error") p["error"] = state_->error;
    return Reply::capture([&p](http::ResponseWriter& w) {
        w.header().set("Cache-Control", "no-store");
        http::writeJSON(w, 200, p);
    });
}

Result<Reply> SetupAPI::ServeHTTP(http::Request& r) const {
    // substr throws when the path is shorter than the 11-character prefix, so routing must send
    // only paths under /api/setup/ here. "/api/setup/test-db" gives "test-db".
    const std::string_view action = std::string_view(r.path).substr(std::string_view("/api/setup/").size());
    // Answered ahead of the configured check, so a poll still gets its reply after a database is
    // configured.
    if (action == "progress") return progress(r);
    if (action != "test-db" && action != "test-imap" && action != "test-smtp" && action != "install")
        return setupNotFound();
    // A configured installation has no setup: the routes are as good as absent.
    if (config::DBConfigured(env_)) return setupNotFound();
    if (r.method != "POST") return methodNotAllowedReply("POST");
    const ObjectBody body = readObjectBody(r, kSetupBodyLimit);
    if (!body.ok()) return setupFail(400, "Invalid request");
    auto form = decodeSetupForm(body.value);
    if (!form) return setupFail(400, form.error().message);

    using namespace std::chrono_literals;
    if (action == "test-imap" || action == "test-smtp") {
        const bool imap = action == "test-imap";
        const std::string& host = imap ? form->imapHost : form->smtpHost;
        const int64_t port = imap ? form->imapPort : form->smtpPort;
        // Only the server under test has to be complete: an IMAP test passes this check with the
        // SMTP host still empty.
        if (Status st = setupMailServerComplete(host, port, imap ? "IMAP" : "SMTP"); !st)
            return setupFail(400, st.error().message);
        // The probe words its own answers ("Host not found", "Connection failed").
        if (Status st = setup::ProbeServer(host, port, 5s); !st) return setupFail(502, st.error().message);
        return setupSuccess();
    }
    if (action == "test-db") {
        auto db = setup::Database::Open(setupDatabaseTarget(*form));
        if (!db) return setupFailLogged("Database connection failed", db.error().message);
        return setupSuccess();
    }
    return install(*form);
}

Reply SetupAPI::install(const SetupForm& form) const {
    if (Status st = setupMailServerComplete(form.imapHost, form.imapPort, "IMAP"); !st)
        return setupFail(400, st.error().message);
    const std::string path = config::setupPath(env_);
    // A file system error reads as "does not exist" here and the install goes on; the exclusive
    // create at the end still refuses an existing file.
    if (std::error_code ec; std::filesystem::exists(path, ec)) return setupFail(409, path + " already exists");
    {
        std::lock_guard lock(state_->mu);
        // Testing and claiming the run under one lock lets just one of two simultaneous requests
        // through; the other gets 409.
        if (state_->status == "running") return setupFail(409, "Installation already running");
        state_->step = 0;
        state_->label = "Starting";
        state_->status = "running";
        state_->error.clear();
    }
    // The previous run, if any, has finished (its status is no longer "running").
    if (state_->worker.joinable()) state_->worker.join();
    // The form and path are copied because the request ends before the worker does. The raw State
    // pointer stays valid since destroying State joins this thread.
    state_->worker = std::jthread([state = state_.get(), f = form, path] {
        state->set(1, "Connecting to the database");
        Status applied;
        {
            auto db = setup::Database::Open(setupDatabaseTarget(f));
            if (!db) return state->fail("Database connection failed", db.error().message);
            state->set(2, "Creating the tables");
            applied = db->CreateTables();
        }  // closed before the configuration is written
        // A failure keeps the step and label reached: here polls show step 2 of 3, "Creating the
        // tables", with status "error".
        if (!applied) return state->fail("Creating the tables failed", applied.error().message);
        state->set(3, "Saving the configuration");
        // Never over a file that appeared meanwhile.
        if (Status st = createFileAtomic(path, setupFileText(f), 0600); !st)
            return state->fail("Saving the configuration failed", st.error().message);
        // The status changes last, so a poll between these two calls sees the final label while
        // still "running".
        state->set(3, "Installation complete");
        state->finish("done");
    });
    // Success means the install has started; its outcome is read from progress.
    return setupSuccess();
}

}  // namespace qv::web
