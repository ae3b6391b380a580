// MailboxHandler: the mail reading routes — the mailbox list page and its fragment, the
// "since" feed and the search API (this file), the message page, fragment, JSON and raw
// headers (message_handlers.cpp) and the attachment download (attachment_handlers.cpp).
//
// Assembly, once, before serving (a template that does not parse stops the start):
//   auto h = embeddedMailboxHandler(store, cfg, sessions, assetVersion);   // its routes: mailRoutes
//   (web/mail/mail_routes.hpp)
// or, with collaborators of one's own (tests, benchmarks):
//   MailDeps deps; deps.cfg = cfg; deps.shell = shell; deps.views = MailViews::from(views); ...
//   auto h = std::make_shared<const MailboxHandler>(std::move(deps));
//
// Every route sits behind the session guard, which resolved the acting account (auth::GetEmail);
// every read is made for that account. The handler keeps no state between requests but the
// list pages it may serve again until the next write (ListCache); its collaborators are
// immutable or thread-safe, so any number of requests run at once. IMAP
// fetches run on the request's worker thread and the request waits for them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/guards.hpp"
#include "config/config.hpp"
#include "http/handler.hpp"
#include "tmpl/template.hpp"
#include "tmpl/value.hpp"
#include "util/result.hpp"
#include "web/mail/first_sync.hpp"
#include "web/mail/list_cache.hpp"
#include "web/reply.hpp"
#include "web/shell.hpp"

namespace qv::embed {
class Tree;
}
namespace qv::store {
class Handle;
struct Message;
struct MessageListItem;
}  // namespace qv::store
namespace qv::mail::sync {
class WarmSessions;
}
namespace qv::sql {
class Pool;
}

namespace qv::web {

class Views;
class InviteHandler;

inline constexpr int64_t kMailPageSize = 50;
// The most of each body (text, HTML) a message page or the message JSON carries; a longer one
// is shown cut with a note, so neither the page nor the request's memory grows with the mail.
inline constexpr size_t kShownBodyBytes = 512 * 1024;

// The registry's set that the mail pages render from (web/views.hpp): "mailbox_content" and
// its "mailbox_row" (partials/mailbox_list.html), "message_content" (partials/message_detail.html).
class MailViews {
public:
    static std::shared_ptr<const MailViews> from(const Views& views);
    // The embedded registry's (Views::loadEmbedded); its error when a text does not parse.
    static Result<std::shared_ptr<const MailViews>> loadEmbedded();
    const tmpl::Set& set() const { return set_; }

private:
    explicit MailViews(tmpl::Set s) : set_(std::move(s)) {}
    tmpl::Set set_;
};

// The I/O seams of message display; empty members take the real implementations (IMAP fetch
// through mail/sync, the process-wide refetch gate).
struct FetchedMail {
    std::string Text;
    std::string HTML;
};
struct MailFetchers {
    std::function<Result<FetchedMail>(std::string_view email, std::string_view password, const config::Config& cfg,
                                      int64_t id)>
        body;
    std::function<Result<std::string>(std::string_view email, std::string_view password, const config::Config& cfg,
                                      int64_t id)>
        headers;
    std::function<bool(int64_t id)> shouldRefetchEmpty;
};

struct MailDeps {
    std::shared_ptr<store::Handle> store;  // never null
    std::shared_ptr<const config::Config> cfg;
    std::shared_ptr<const ShellTemplates> shell;
    ShellDeps shellDeps;
    std::shared_ptr<const MailViews> views;
    MailFetchers fetch;
    // The warm IMAP sessions the real fetches use; the fetchers above stand in when set.
    std::shared_ptr<mail::sync::WarmSessions> sessions;
    // Delegations for the attachment download's read check; default: none exist.
    auth::DelegationLookup delegations = auth::noDelegations();
    // The message's invitation for its card; null: no card.
    std::shared_ptr<const InviteHandler> invites;
    // The full synchronisations, for an inbox still being filled; empty: never shown.
    SyncWatch syncWatch;
    // The list pages kept between writes; never null.
    std::shared_ptr<ListCache> lists = std::make_shared<ListCache>();
};

class MailboxHandler {
public:
    explicit MailboxHandler(MailDeps deps);

    // /mailbox/<account>/<label>: the page, and the list fragment for HX-Request "true". With
    // ids=<id>,… (1 to 50 message ids) the fragment is those messages' rows alone, in that order,
    // as this list shows them (its q and sort too), whatever their labels; ids the account does
    // not have are left out. Malformed ids: 400 "Bad request".
    Result<Reply> MailboxView(http::Request& r) const;
    Result<Reply> MessageListFragment(http::Request& r) const;
    // /api/messages/since: GET mailbox & afterId, or POST {"mailbox","afterId"}.
    Result<Reply> MessagesSince(http::Request& r) const;
    // /api/search: q and page; always newest first.
    Result<Reply> SearchAPI(http::Request& r) const;

    // /mailbox/<account>/<label>/<id>: the page, and the fragment for HX-Request "true".
    Result<Reply> MessageDetail(http::Request& r) const;
    Result<Reply> MessageDetailFragment(http::Request& r) const;
    // /api/messages/get?id=, /api/messages/headers?id=.
    Result<Reply> MessageJSON(http::Request& r) const;
    Result<Reply> MessageHeaders(http::Request& r) const;

    // /api/attachments/<id>: serves the file, so it writes its answer itself.
    void ServeAttachment(http::Request& r, http::ResponseWriter& w) const;

private:
    struct DetailResult;
    // Steps 1-5 of opening a message shared by the page and the fragment; the refusal when
    // it cannot be opened.
    std::optional<Reply> openMessage(http::Request& r, bool fragment, DetailResult& out) const;
    // The lazy body fetch decision and fetch; logs per the caller's form.
    enum class FetchLog { Page, Fragment, Silent };
    void maybeFetchBody(const std::string& email, store::Message& m, FetchLog log) const;
    Reply messageRowsFragment(const http::Request& r, const std::string& email, const std::string& label) const;
    // One page of the list: the search's hits for a query, else the label's page (kept in
    // deps_.lists until the next write). A failure is logged with `what` ("list", "fragment").
    Result<ListPage> readList(sql::Pool& pool, const std::string& email, const std::string& label, const std::string& q,
                              int64_t page, const std::string& sort, std::string_view what) const;

    MailDeps deps_;
};

// A handler on the embedded view registry, the shell's lookups read from the store; a template
// that does not parse fails the start ("mail templates: …").
Result<std::shared_ptr<const MailboxHandler>> embeddedMailboxHandler(
    std::shared_ptr<store::Handle> store, std::shared_ptr<const config::Config> cfg,
    std::shared_ptr<mail::sync::WarmSessions> sessions, std::function<std::string()> assetVersion,
    std::shared_ptr<const InviteHandler> invites = nullptr, SyncWatch syncWatch = {});

// Helpers of the handlers, exposed for tests.
// The list sort: a non-empty `sort` decides ("asc" exactly, else "desc"); else the stored
// setting ("asc" exactly, else "desc", also when it cannot be read).
std::string resolveListSort(std::string_view sortParam, const Result<std::string>& stored);
// (total + 49) / 50.
int64_t totalPages(int64_t total);

namespace mailview {

// The path after prefix cut at every "/" ("" gives one empty segment).
std::vector<std::string> mailPathSegments(std::string_view path, std::string_view prefix);
// Percent-encodes everything but unreserved characters and "@", so a segment stays one segment.
std::string escapePathSegment(std::string_view s);

// The side reads of a full page; each failure leaves its empty value.
struct SidebarReads {
    tmpl::Value labels;  // every label with its unread count
    int64_t totalUnread = 0;
    int64_t totalRead = 0;
};
SidebarReads readSidebar(sql::Pool& db, const std::string& email);

// The list item as the templates read it; its texts move into the value (pass a copy to keep
// them).
tmpl::Value listItemValue(store::MessageListItem m);
// A list's rows, each with only the fields the list templates read.
tmpl::Value listItemsValue(std::vector<store::MessageListItem> items);

}  // namespace mailview

}  // namespace qv::web
