// The admin console: its page (/settings/admin and the per-application variants) and the JSON
// endpoints behind it (accounts with their message counts, the administrator flag, a
// synchronisation's progress and a resync).
//
// Every endpoint answers only a signed-in administrator (the signed-in user's own flag, also
// when the request acts for a delegated mailbox). Thread-safe: the handlers keep no state of
// their own; the count cache and the sync runner they share are thread-safe. Error bodies are
// {"error":"…"} through the plain error form (Reply::jsonError).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "tmpl/template.hpp"
#include "util/result.hpp"
#include "web/reply.hpp"

namespace qv::config {
class Config;
}
namespace qv::store {
class Handle;
}
namespace qv::admin {
class MessageCountCache;
}
namespace qv::mail::sync {
class BackgroundSyncs;
class ProgressTracker;
}  // namespace qv::mail::sync

namespace qv::web {

// The settings page an administrator came from, by the admin path's prefix:
// "/settings/chat/admin" -> "/settings/chat", likewise calendar, notes and contacts; else
// "/settings".
std::string adminBackURL(std::string_view path);

class AdminHandler {
public:
    // `page` is the parsed pages/admin.html (set name "admin").
    AdminHandler(std::shared_ptr<store::Handle> store, std::shared_ptr<admin::MessageCountCache> counts,
                 std::shared_ptr<const tmpl::Set> page);
    // The embedded pages/admin.html parsed with the shared function table.
    static Result<std::shared_ptr<const tmpl::Set>> loadEmbeddedPage();

    // A non-administrator is sent (303) to the settings page it came from.
    Result<Reply> Page(http::Request& r) const;
    // [{email, msgCount}] for every account, oldest first; 0 for an account without messages.
    Result<Reply> UserCounts(http::Request& r) const;
    // Flips the administrator flag of ?email= (POST only); never the caller's own, in any
    // letter case.
    Result<Reply> ToggleAdmin(http::Request& r) const;

private:
    std::shared_ptr<store::Handle> store_;
    std::shared_ptr<admin::MessageCountCache> counts_;
    std::shared_ptr<const tmpl::Set> page_;
};

struct AdminAPIDeps {
    std::shared_ptr<const config::Config> cfg;  // decrypts stored mail passwords
    std::shared_ptr<store::Handle> store;       // never null
    // The process's full-sync runner, shared with sign-in and the sync route: one run per
    // account at a time.
    std::shared_ptr<mail::sync::BackgroundSyncs> syncs;
    // The process's record of full synchronisations.
    std::function<const mail::sync::ProgressTracker&()> progress;
};

class AdminAPIHandler {
public:
    explicit AdminAPIHandler(AdminAPIDeps deps);

    // {email, folders, labels, progress, syncState} of ?email= (trimmed, lower-cased); a
    // failed read leaves its member out; the account need not exist.
    Result<Reply> SyncProgress(http::Request& r) const;
    // Starts a full synchronisation of ?email= in the background: {email, status:"syncing"},
    // or "already_syncing" while one runs. 404 "user not found", 500 "failed to decrypt
    // credentials".
    Result<Reply> Resync(http::Request& r) const;

private:
    AdminAPIDeps deps_;
};

}  // namespace qv::web
