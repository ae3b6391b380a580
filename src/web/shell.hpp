// Full pages: the shell's sets taken from the view registry (web/views.hpp), and the page frame,
// which adds the acting account's settings and theme to a page's own fields, renders the page's
// content block and the shell layout around it, and returns the reply.
//
// Assembly, once, before serving:
//   auto shell = ShellTemplates::loadEmbedded();   // a text that does not parse stops the start
//   ShellDeps deps;                                // lookups of subsystems not built yet stay empty
//   return pageReply(**shell, deps, r, "settings", {{"AppScope", scope}, ...});
//
// ShellTemplates is immutable after load; the frame keeps no state, so any number of requests
// render at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embed/embed.hpp"
#include "http/handler.hpp"
#include "tmpl/funcs.hpp"
#include "tmpl/template.hpp"
#include "tmpl/value.hpp"
#include "util/result.hpp"
#include "web/reply.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {
class Handle;
struct UserSettings;
struct SavedSearch;
struct Label;
}  // namespace qv::store

namespace qv::web {

class Views;

// The content template of a page key: "<key>_content" for the listed keys, else
// "mailbox_content".
std::string contentTemplateFor(std::string_view pageKey);

// The function context of every page set: the mail sanitiser hooks behind safeHTMLWithCID and
// safeHTMLNoImages (mail policy; spam and suspicious mail without remote images). No CID
// rewrite hook: it needs the acting account, so handlers rewrite before rendering.
tmpl::FuncContext mailFuncContext();

// The registry's sets that full pages render from.
class ShellTemplates {
public:
    static std::shared_ptr<const ShellTemplates> from(const Views& views);
    // The embedded registry's (Views::loadEmbedded); its error when a text does not parse.
    static Result<std::shared_ptr<const ShellTemplates>> loadEmbedded();

    // "content_only": every content text.
    const tmpl::Set& content() const { return content_; }
    // "shell": the layout and the contacts sidebar.
    const tmpl::Set& shell() const { return shell_; }
    // The shell set again: the layout defines "sidebar_tree_fragment", so the refreshed tree is the page's own.
    const tmpl::Set& root() const { return shell_; }
    // "contacts_frag": only once the contacts list text exists.
    const std::optional<tmpl::Set>& contactsFragment() const { return contactsFrag_; }

private:
    ShellTemplates(tmpl::Set content, tmpl::Set shell, std::optional<tmpl::Set> contacts)
        : content_(std::move(content)), shell_(std::move(shell)), contactsFrag_(std::move(contacts)) {}
    tmpl::Set content_, shell_;
    std::optional<tmpl::Set> contactsFrag_;
};

// The shell's lookups, each failing soft (an empty list or 0 when absent or failing). The
// subsystems behind delegation, chat, calendar and contacts fill theirs as they land.
struct ShellDeps {
    // The store the badges and lists are read from; never null.
    std::shared_ptr<store::Handle> store;
    // Delegated accounts of the signed-in user: records with Email and DisplayName.
    std::function<tmpl::Value(std::string_view sessionEmail)> delegatedAccounts;
    std::function<int64_t(std::string_view sessionEmail)> chatUnread;
    std::function<int64_t(std::string_view sessionEmail)> calendarToday;
    std::function<tmpl::Value(std::string_view email)> contactLabels;
    // The static assets' version; empty: computed from the embedded tree for each render.
    std::function<std::string()> assetVersion;
};

// Template views of store records.
tmpl::Value settingsValue(const store::UserSettings& s);
tmpl::Value labelsValue(const std::vector<store::Label>& labels);
tmpl::Value savedSearchesValue(const std::vector<store::SavedSearch>& searches);

// The shell's data of one request (AppShellData) around already rendered content. Store reads
// go through deps.store and fail soft.
tmpl::Value appShellData(const ShellDeps& deps, const http::Request& r, std::string_view pageKey,
                         const tmpl::Value& page, std::string content);

// A fragment request (HX-Request exactly "true"): the shell is already on screen and its main
// region takes the content alone.
bool isFragmentRequest(const http::Request& r);

// What a page hands the frame besides its own fields.
struct PageOptions {
    // The acting account's settings when the page has read them for its own use (the mailbox
    // list's sort order): the frame then does not read them again.
    const store::UserSettings* settings = nullptr;
    // About the content's size when the page knows it carries megabytes (embedded lists): the
    // buffers are sized once instead of regrown.
    size_t contentSizeHint = 0;
};

// The record a page's templates read: the page's own fields, then the acting account's
// (auth::GetEmail) "Settings" (null when they cannot be read) and "DarkMode". Every page takes
// its theme from here, so none can render in another one.
tmpl::Value framedRecord(sql::Pool& db, const http::Request& r, std::vector<tmpl::Entry> fields,
                         const store::UserSettings* settings = nullptr);

// A full page: the page key's content template on the framed record, then the shell around it.
// A content failure answers 500 "Content render error" before anything of the shell is
// gathered; a shell failure 500 "Template error"; the causes go to the log.
Reply pageReply(const ShellTemplates& t, const ShellDeps& deps, const http::Request& r, std::string_view pageKey,
                std::vector<tmpl::Entry> fields, PageOptions opts = {});

// The page key's content template alone on the framed record, for a fragment request; a
// failure answers 500 "Content render error".
Reply fragmentReply(const ShellTemplates& t, const ShellDeps& deps, const http::Request& r, std::string_view pageKey,
                    std::vector<tmpl::Entry> fields, PageOptions opts = {});

// A page that is a document of its own, without the shell (compose, administration, file
// viewer): template `name` of `set` on the framed record. A failure answers 500 "Template
// error" and logs "<logTag> template error: <cause>".
Reply documentReply(const tmpl::Set& set, std::string_view name, sql::Pool& db, const http::Request& r,
                    std::vector<tmpl::Entry> fields, std::string_view logTag,
                    const store::UserSettings* settings = nullptr);

}  // namespace qv::web
