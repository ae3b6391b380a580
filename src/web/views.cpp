/*
 * Turns the template texts into parsed sets, stopping at the first error. The content texts are
 * joined into one set, the layout and contacts sidebar form the shell, and each standalone page
 * gets its own, all with the same function table. The registry object is created only after
 * everything has parsed, so callers get a complete one or an error.
 */
#include "web/views.hpp"

#include <array>
#include <string>
#include <vector>

#include "embedded/templates.hpp"
#include "html/html.hpp"
#include "tmpl/funcs.hpp"
#include "tmpl/loader.hpp"
#include "web/assets.hpp"
#include "web/shell.hpp"

namespace qv::web {

namespace {

// The content texts in the order the content set joins them. The texts of areas that have not
// landed are optional; the others must be there.
struct ContentText {
    std::string_view name;
    bool required;
};
// The size must equal the number of entries: too small does not compile, too large adds entries
// with an empty name.
constexpr std::array<ContentText, 11> kContentTexts = {{
    {"partials/mailbox_list.html", true},
    {"partials/message_detail.html", true},
    {"pages/settings.html", true},
    {"partials/contacts_list.html", false},
    {"pages/calendar.html", false},
    {"pages/filters.html", true},
    {"partials/delegates.html", false},
    {"partials/outbox.html", true},
    {"partials/notes.html", false},
    {"partials/chat.html", false},
    {"partials/files.html", false},
}};

// Must stay equal to the entry in kContentTexts, since load() finds the text by this name;
// otherwise the contacts set would never be built.
constexpr std::string_view kContactsListText = "partials/contacts_list.html";
constexpr std::string_view kContactsSidebarText = "partials/contacts_sidebar.html";

// The text after the page-text rewrites; an optional text that is not there is absent, not an error.
Result<std::optional<std::string>> viewsText(const embed::Tree& tree, std::string_view name, bool required,
                                             std::string_view css) {
    // Only absence is forgiven: an optional text that exists but fails to load is still an error.
    if (!required && !tree.find(name)) return std::optional<std::string>();
    auto text = tmpl::loadTemplate(tree, name, css);
    if (!text) return text.error();
    return std::optional<std::string>(std::move(*text));
}

// A page of its own: one text, one set.
Result<tmpl::Set> viewsPage(const embed::Tree& tree, std::string_view name, std::string setName, std::string_view css,
                            const tmpl::FuncMap& funcs) {
    auto text = tmpl::loadTemplate(tree, name, css);
    if (!text) return text.error();
    return tmpl::Set::parse(std::move(setName), *text, funcs);
}

}  // namespace

tmpl::FuncMap viewFuncs() {
    tmpl::FuncMap m = tmpl::templateFuncs(mailFuncContext());
    m.add("holdsBackImages", 2, 2, [](tmpl::Args a) -> Result<tmpl::Value> {
        auto slug = tmpl::argText(a, 0, "holdsBackImages");
        if (!slug) return slug.error();
        const tmpl::Value& score = a[1];
        // Null is tested first because the check after it accepts nothing but Int.
        if (score.isNull()) return tmpl::Value(html::holdsBackRemoteImages(*slug, std::nullopt));
        if (score.kind() != tmpl::Value::Kind::Int)
            return Error("wrong type for value; expected optional int; got " +
                         std::string(tmpl::kindName(score.kind())) + " (argument 2 of holdsBackImages)");
        return tmpl::Value(html::holdsBackRemoteImages(*slug, score.integer()));
    });
    return m;
}

Result<std::shared_ptr<const Views>> Views::load(const embed::Tree& templates, std::string_view css) {
    const tmpl::FuncMap funcs = viewFuncs();

    std::string joined;
    std::optional<std::string> contactsList;
    bool first = true;
    for (const ContentText& c : kContentTexts) {
        auto text = viewsText(templates, c.name, c.required, css);
        if (!text) return text.error();
        // The Result was checked above; this tests the optional inside it. A text that is present
        // but empty still counts and is joined.
        if (!*text) continue;
        // Copied because the list is parsed twice, within the joined content and as a set of its
        // own.
        if (c.name == kContactsListText) contactsList = **text;
        // The newline goes only between texts that are present: without the contacts list and
        // calendar, settings is followed by one newline and then filters.
        if (!first) joined += '\n';
        first = false;
        joined += **text;
    }
    auto content = tmpl::Set::parse("content_only", joined, funcs);
    if (!content) return content.error();

    auto layout = tmpl::loadTemplate(templates, "layouts/base.html", css);
    if (!layout) return layout.error();
    auto sidebar = viewsText(templates, kContactsSidebarText, false, css);
    if (!sidebar) return sidebar.error();
    // Without a sidebar the shell is the layout and a closing newline.
    auto shell = tmpl::Set::parse("shell", *layout + "\n" + sidebar->value_or(""), funcs);
    if (!shell) return shell.error();

    std::optional<tmpl::Set> contacts;
    if (contactsList) {
        auto frag = tmpl::Set::parse("contacts_frag", *contactsList, funcs);
        if (!frag) return frag.error();
        contacts = std::move(*frag);
    }

    auto compose = viewsPage(templates, "pages/compose.html", "compose", css, funcs);
    if (!compose) return compose.error();
    auto login = viewsPage(templates, "pages/login.html", "pages/login.html", css, funcs);
    if (!login) return login.error();
    auto reauth = viewsPage(templates, "pages/reauth.html", "pages/reauth.html", css, funcs);
    if (!reauth) return reauth.error();
    auto setup = viewsPage(templates, "pages/setup.html", "pages/setup.html", css, funcs);
    if (!setup) return setup.error();

    std::optional<tmpl::Set> file;
    // Tested here because viewsPage would report a missing page as an error.
    if (templates.find("pages/file.html")) {
        auto page = viewsPage(templates, "pages/file.html", "pages/file.html", css, funcs);
        if (!page) return page.error();
        file = std::move(*page);
    }

    // The constructor is private, so std::make_shared cannot call it. The pointer stays non-const
    // until file_ is set, as the constructor does not take that set.
    auto out = std::shared_ptr<Views>(new Views(std::move(*content), std::move(*shell), std::move(contacts),
                                                std::move(*compose), std::move(*login), std::move(*reauth),
                                                std::move(*setup)));
    out->file_ = std::move(file);
    return std::shared_ptr<const Views>(std::move(out));
}

Result<std::shared_ptr<const Views>> Views::loadEmbedded() {
    // A function-local static is initialised once even when threads race to it. Callers get a copy
    // of the Result, whose pointer shares one registry; a failure is kept too, so calling again
    // does not retry.
    static const Result<std::shared_ptr<const Views>> views = load(qv::embedded::templates(), assets::TailwindCSS());
    return views;
}

}  // namespace qv::web
