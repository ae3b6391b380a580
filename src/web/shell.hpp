// Full pages: the template texts read once at start, the sets built from them, and
// renderAppShell, which renders a page's content block and the shell layout around it.
//
// Assembly, once, before serving:
//   auto shell = ShellTemplates::loadEmbedded();   // a missing layout or a parse error stops the start
//   ShellDeps deps;                                // lookups of subsystems not built yet stay empty
//   renderAppShell(**shell, deps, r, w, "settings", pageRecord);
//
// ShellTemplates is immutable after load; renderAppShell keeps no state, so any number of
// requests render at once.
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

namespace qv::store {
class Handle;
struct UserSettings;
struct SavedSearch;
struct Label;
}  // namespace qv::store

namespace qv::web {

// The content template of a page key: "<key>_content" for the listed keys, else
// "mailbox_content".
std::string contentTemplateFor(std::string_view pageKey);

// The function context of every page set: the mail sanitiser hooks behind safeHTMLWithCID and
// safeHTMLNoImages (mail policy; spam and suspicious mail without remote images). No CID
// rewrite hook: it needs the acting account, so handlers rewrite before rendering.
tmpl::FuncContext mailFuncContext();

// The function table of every page set: the template library with mailFuncContext(), and
// holdsBackImages <label slug> <spam score or null>, which asks html::holdsBackRemoteImages
// so that templates do not restate the rule (a score that is neither fails the render).
tmpl::FuncMap mailTemplateFuncs();

class ShellTemplates {
public:
    // Reads the layout, every content text present in templates (an area's text that has not
    // landed is simply absent) and parses the "content_only", "shell" and "root" sets, all with
    // mailTemplateFuncs().
    // Errors: "failed to load template <name>: …" for the layout, or a parse error.
    static Result<std::shared_ptr<const ShellTemplates>> load(const embed::Tree& templates, std::string_view css);
    static Result<std::shared_ptr<const ShellTemplates>> loadEmbedded();

    const tmpl::Set& content() const { return content_; }
    const tmpl::Set& shell() const { return shell_; }
    // "root": the shell, the contacts sidebar and "sidebar_tree_fragment".
    const tmpl::Set& root() const { return root_; }
    // "contacts_frag": only once the contacts list text exists.
    const std::optional<tmpl::Set>& contactsFragment() const { return contactsFrag_; }

private:
    ShellTemplates(tmpl::Set content, tmpl::Set shell, tmpl::Set root, std::optional<tmpl::Set> contacts)
        : content_(std::move(content)), shell_(std::move(shell)), root_(std::move(root)),
          contactsFrag_(std::move(contacts)) {}
    tmpl::Set content_, shell_, root_;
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

// Renders page (the page record; null for the files page) with the page key's content
// template, then the shell. A content failure answers 500 "Content render error: <cause>"
// before anything of the shell is gathered; a shell failure 500 "Template error: <cause>".
void renderAppShell(const ShellTemplates& t, const ShellDeps& deps, const http::Request& r, http::ResponseWriter& w,
                    std::string_view pageKey, const tmpl::Value& page);

// A fragment request (HX-Request exactly "true"): the shell is already on screen and its main
// region takes the content alone.
bool isFragmentRequest(const http::Request& r);
// The page key's content template alone, as a fragment; a failure answers 500 "Content render
// error: <cause>".
void renderContentFragment(const ShellTemplates& t, http::ResponseWriter& w, std::string_view pageKey,
                           const tmpl::Value& page);

}  // namespace qv::web
