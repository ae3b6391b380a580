// The view registry: every template text under web/templates (layouts/, pages/, partials/) parsed
// once, with one function table (templateFuncs with mailFuncContext()), into the sets the pages
// render from. Handlers take their sets from it (directly or through the typed slices ShellTemplates,
// MailViews, ComposeViews and AuthPages) and never parse texts of their own.
//
// Assembly, once, before serving (a text that does not parse stops the start):
//   auto views = Views::loadEmbedded();
//   if (!views) return views.error().wrap("templates");
//   auto shell = ShellTemplates::from(**views);
//
// The sets, named as their errors name them:
//   "content_only"      every content text present, joined: the mail list and its row, the message,
//                       settings, filters, the outbox, and each area's text once it has landed
//   "shell"             the layout and the contacts sidebar; also "sidebar_tree_fragment"
//   "contacts_frag"     the contacts list alone, only once its text exists
//   "compose"           the compose page
//   "pages/login.html", "pages/reauth.html", "pages/setup.html"
//   "pages/file.html"   the files area's standalone viewer, once its text exists
//
// Immutable once built; any number of requests render from it at once.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "embed/embed.hpp"
#include "tmpl/funcmap.hpp"
#include "tmpl/template.hpp"
#include "util/result.hpp"

namespace qv::web {

// The one function table of every set: templateFuncs with mailFuncContext(), and
// holdsBackImages <label slug> <spam score or null>, which asks html::holdsBackRemoteImages so
// that templates do not restate the rule (a score that is neither fails the render).
tmpl::FuncMap viewFuncs();

class Views {
public:
    // Reads every text from templates (after the page-text rewrites of tmpl/loader.hpp, css being
    // the style sheet inlined into full pages) and parses the sets above. An area's text that has
    // not landed is simply absent. Errors: "failed to load template <name>: …" for a required
    // text, or the parse error of the first set that fails.
    static Result<std::shared_ptr<const Views>> load(const embed::Tree& templates, std::string_view css);
    // The embedded texts with the embedded style sheet. They never change, so the first call
    // parses them and every later call (any thread) shares that registry, or that error.
    static Result<std::shared_ptr<const Views>> loadEmbedded();

    const tmpl::Set& content() const { return content_; }
    const tmpl::Set& shell() const { return shell_; }
    const std::optional<tmpl::Set>& contactsFragment() const { return contactsFrag_; }
    const tmpl::Set& compose() const { return compose_; }
    const tmpl::Set& login() const { return login_; }
    const tmpl::Set& reauth() const { return reauth_; }
    const tmpl::Set& setup() const { return setup_; }
    const std::optional<tmpl::Set>& file() const { return file_; }

private:
    Views(tmpl::Set content, tmpl::Set shell, std::optional<tmpl::Set> contacts, tmpl::Set compose, tmpl::Set login,
          tmpl::Set reauth, tmpl::Set setup)
        : content_(std::move(content)),
          shell_(std::move(shell)),
          contactsFrag_(std::move(contacts)),
          compose_(std::move(compose)),
          login_(std::move(login)),
          reauth_(std::move(reauth)),
          setup_(std::move(setup)) {}

    tmpl::Set content_, shell_;
    std::optional<tmpl::Set> contactsFrag_;
    tmpl::Set compose_, login_, reauth_, setup_;
    std::optional<tmpl::Set> file_;
};

}  // namespace qv::web
