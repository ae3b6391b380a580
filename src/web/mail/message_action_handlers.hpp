// The single-message actions (star, archive, delete, mark read or unread) and what every mail
// action route shares: the acting account's edit right, the local store change, one IMAP
// write-back job, then the `labels_changed` event.
//
// Assembly, once, before serving:
//   ActionDeps deps{[&hub](auto email, auto type, const auto& data) { hub.Broadcast(email, type, data); }};
//   auto h = std::make_shared<const MessageActionHandler>(deps);   // its routes: mailRoutes (web/mail/mail_routes.hpp)
//
// Handlers keep no state between requests and run on the request's worker thread; every store
// change is one statement or one transaction for the acting account (auth::GetEmail). The
// routes sit behind the session guard and the POST-only guard; the edit right is checked again
// here, so a handler never changes a delegated mailbox without it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "http/handler.hpp"
#include "web/json_body.hpp"
#include "web/reply.hpp"
#include "web/request_kit.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {
class Handle;
}

namespace qv::web {

// The collaborators of the mail action handlers.
struct ActionDeps {
    // The event hub's Broadcast (never blocks); empty: events go nowhere.
    std::function<void(std::string_view email, std::string_view type, const nlohmann::json& data)> broadcast;
    std::shared_ptr<store::Handle> store;  // never null

    std::shared_ptr<sql::Pool> db() const;
    // Broadcasts "labels_changed" to the acting account.
    void labelsChanged(std::string_view email, const nlohmann::json& payload) const;
};

namespace actions {

// Body limits: label and saved-search forms are small; a bulk list of select-all ids is not.
inline constexpr uint64_t kFormBodyLimit = 64 * 1024;
inline constexpr uint64_t kBulkBodyLimit = 8 * 1024 * 1024;

inline constexpr std::string_view kStarred = "\xE2\xAD\x90";    // U+2B50
inline constexpr std::string_view kUnstarred = "\xE2\x98\x86";  // U+2606

// Links archived messages to the label that mirrors the account's archive folder ("archive",
// else "archives"), so that folder's view lists them at once rather than after the next
// synchronisation finds them there; the write-back moves them into that same folder. Without
// such a label nothing happens; a failure is only logged (the archive itself stands), except a
// write conflict, which is returned: the engine has ended the caller's transaction, which must
// run again whole rather than go on outside it.
Status linkArchiveFolder(sql::Pool& db, std::string_view email, std::span<const int64_t> ids);

// Runs `change` and queues its write-back job (`op` over `ids`; nullopt: a job without a
// list) in one transaction: a failure of either leaves neither, so no change stands without
// the job that takes it to the server and a failure answer means nothing was stored. `change`
// may run again whole after a write conflict.
Status changeWithJob(sql::Pool& db, std::string_view email, std::string_view op,
                     std::optional<std::span<const int64_t>> ids, bool value, const std::function<Status()>& change);

// The "id" query value of a delete route (DELETE or POST, edit right), or its refusal: 405
// with Allow, the delegation's 403, or 400 {"error":"Invalid id"}.
struct DeleteRouteID {
    int64_t id = 0;
    std::optional<Reply> refusal;
};
DeleteRouteID deleteRouteID(const http::Request& r);

}  // namespace actions

class MessageActionHandler {
public:
    explicit MessageActionHandler(ActionDeps deps) : deps_(std::move(deps)) {}

    // POST /api/messages/star?id=: flips the star; answers the new state's glyph.
    Result<Reply> ToggleStar(http::Request& r) const;
    // POST /api/messages/archive?id=
    Result<Reply> ArchiveMessage(http::Request& r) const;
    // POST /api/messages/delete?id=: to the trash label.
    Result<Reply> DeleteMessageHandler(http::Request& r) const;
    // POST /api/messages/read?id=&read=: read only for read=true exactly.
    Result<Reply> MarkRead(http::Request& r) const;

private:
    ActionDeps deps_;
};

}  // namespace qv::web
