/*
 * Checks the registry of parsed template sets by loading small in-memory trees through Views::load
 * and comparing the rendered sets with exact text. A test starts from the map of minimalTexts and
 * edits it, so it states just what differs from an accepted tree. loadTexts wraps the map in a
 * tree and loads it, and render turns a failed render into a test failure. The last two tests load
 * the embedded templates instead: they check that repeated loads and the handlers' template slices
 * share the same sets, and that the setup page renders to its loaded text.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "embed/embed.hpp"
#include "embedded/templates.hpp"
#include "tmpl/loader.hpp"
#include "web/assets.hpp"
#include "web/auth_pages.hpp"
#include "web/mail/compose_handlers.hpp"
#include "web/mail/mailbox_handlers.hpp"
#include "web/shell.hpp"
#include "web/views.hpp"

namespace qv::web::views_test {
namespace {

// The smallest template tree the registry accepts: every required text, each calling a function
// of the table, so a set parsed without the one table fails.
std::map<std::string, std::string> minimalTexts() {
    // The literal arguments have results the tests compare exactly: 2048 becomes 2.0KB, Ann Bee
    // becomes AB. The filters, settings and message detail texts are not rendered by any test
    // here, so for them a successful parse is all that is checked.
    return {
        {"layouts/base.html",
         "<body>{{formatSize 2048}} {{.Content}}</body>"
         "{{define \"sidebar_tree_fragment\"}}<nav>{{len .Labels}}</nav>{{end}}"},
        {"pages/compose.html", "<p>{{initials \"Ann Bee\"}}</p>"},
        {"pages/filters.html", "{{define \"filters_content\"}}<p>{{truncate \"filters\" 3}}</p>{{end}}"},
        {"pages/login.html", "<p>{{formatSize 1}}</p>"},
        {"pages/reauth.html", "<p>{{initialsOr .Email \"x\"}}</p>"},
        {"pages/settings.html", "{{define \"settings_content\"}}<p>{{labelColor \"\"}}</p>{{end}}"},
        {"pages/setup.html", "<p>{{spamScoreVal 7}}</p>"},
        {"partials/mailbox_list.html", "{{define \"mailbox_content\"}}{{safeHTMLNoImages .Body}}{{end}}"},
        {"partials/message_detail.html", "{{define \"message_content\"}}<p>{{dec 3}}</p>{{end}}"},
        {"partials/outbox.html", "{{define \"outbox_content\"}}<p>{{add 1 2}}</p>{{end}}"},
    };
}

// A tree over texts (sorted by path, as the map keeps them); it reads texts, which must outlive it.
struct TextTree {
    // All files are added before tree() hands out a raw pointer into the vector. Adding one later
    // could reallocate the vector and leave that pointer dangling.
    explicit TextTree(const std::map<std::string, std::string>& texts) {
        for (const auto& [path, data] : texts) files.push_back({path, data});
    }
    embed::Tree tree() const { return embed::Tree(files.data(), files.size()); }
    std::vector<embed::File> files;
};

// The tree exists just for this call, while texts belongs to the caller. The tests therefore keep
// the map in a local that lives as long as the views they read.
Result<std::shared_ptr<const Views>> loadTexts(const std::map<std::string, std::string>& texts) {
    TextTree t(texts);
    return Views::load(t.tree(), "body{}");
}

// A failed render is recorded without ending the test and gives an empty string, so the caller's
// comparison fails too. The error is read only when there is one.
std::string render(const tmpl::Set& set, std::string_view name, const tmpl::Value& data = {}) {
    auto out = set.render(name, data);
    EXPECT_TRUE(out.ok()) << name << ": " << (out.ok() ? "" : out.error().message);
    return out.value_or("");
}

// Two handles show the same parsed set when they share its name's storage.
bool sameSet(const tmpl::Set& a, const tmpl::Set& b) { return &a.name() == &b.name(); }

TEST(Views, EverySetParsedWithTheOneTable) {
    const auto texts = minimalTexts();
    auto views = loadTexts(texts);
    ASSERT_TRUE(views.ok()) << views.error().message;
    const Views& v = **views;
    // The content is passed as ready HTML, so its tags come out unescaped. The layout text has no
    // final newline, yet the rendered shell ends with one.
    EXPECT_EQ(render(v.shell(), "shell", tmpl::Value::record({{"Content", tmpl::Value::html("<i>c</i>")}})),
              "<body>2.0KB <i>c</i></body>\n");
    EXPECT_EQ(render(v.shell(), "sidebar_tree_fragment", tmpl::Value::record({{"Labels", tmpl::Value::list({1, 2})}})),
              "<nav>2</nav>");
    EXPECT_EQ(render(v.compose(), "compose"), "<p>AB</p>");
    EXPECT_EQ(render(v.login(), "pages/login.html"), "<p>1B</p>");
    EXPECT_EQ(render(v.reauth(), "pages/reauth.html", tmpl::Value::record({{"Email", "cy dee"}})), "<p>CD</p>");
    EXPECT_EQ(render(v.setup(), "pages/setup.html"), "<p>7</p>");
    // The mail sanitiser is behind the table's safe-HTML functions in every set.
    EXPECT_EQ(render(v.content(), "mailbox_content",
                     tmpl::Value::record({{"Body", "<p onclick=\"x()\">hi</p><script>bad()</script>"}})),
              "<p>hi</p>");
    EXPECT_EQ(render(v.content(), "outbox_content"), "<p>3</p>");
    // The minimal tree has no contacts texts, so the optional fragment stays empty instead of
    // failing the load.
    EXPECT_FALSE(v.contactsFragment().has_value());
}

TEST(Views, AnAreaTextJoinsTheContentOnceItLands) {
    // Adding two more paths to the map is enough. The list text becomes part of the content set
    // and also gives the separate contacts fragment, while the sidebar text is found in the shell
    // set.
    auto texts = minimalTexts();
    texts["partials/contacts_list.html"] = "{{define \"contacts_content\"}}<ul>{{len .}}</ul>{{end}}";
    texts["partials/contacts_sidebar.html"] = "{{define \"contacts_sidebar\"}}<aside></aside>{{end}}";
    auto views = loadTexts(texts);
    ASSERT_TRUE(views.ok()) << views.error().message;
    const Views& v = **views;
    EXPECT_EQ(render(v.content(), "contacts_content", tmpl::Value::list({1})), "<ul>1</ul>");
    ASSERT_TRUE(v.contactsFragment().has_value());
    EXPECT_EQ(render(*v.contactsFragment(), "contacts_content", tmpl::Value::list({})), "<ul>0</ul>");
    EXPECT_EQ(render(v.shell(), "contacts_sidebar"), "<aside></aside>");
}

TEST(Views, ATextThatDoesNotParseOrIsMissingStopsTheLoad) {
    // Each case replaces or removes one text of an otherwise accepted tree. The expected prefix
    // names the set the text is parsed into, which can differ from the file: a bad
    // message_detail.html is reported under content_only.
    struct Case {
        std::string path;
        std::optional<std::string> text;  // nullopt: the file is missing
        std::string error;                // the start of the error
    };
    // The login text has balanced actions, but its if branch closes the quoted attribute and
    // skipping the branch does not, so the two ways end in different HTML contexts. The setup text
    // parses too, but calls a template that nothing defines.
    const Case cases[] = {
        {"layouts/base.html", "<p>{{if .X}}</p>", "template: shell:"},
        {"partials/message_detail.html", "{{define \"message_content\"}}{{nope 1}}{{end}}", "template: content_only:"},
        {"pages/compose.html", "{{end}}", "template: compose:1:"},
        {"pages/login.html", "<a title=\"{{if .X}}\">{{end}}", "template: pages/login.html:"},
        {"pages/reauth.html", "{{.Email", "template: pages/reauth.html:1:"},
        {"pages/setup.html", "{{template \"none\"}}", "template: pages/setup.html:"},
        {"partials/contacts_list.html", "{{define \"contacts_content\"}}{{else}}{{end}}", "template: content_only:"},
        {"partials/outbox.html", std::nullopt,
         "failed to load template partials/outbox.html: open partials/outbox.html: file does not exist"},
        {"layouts/base.html", std::nullopt,
         "failed to load template layouts/base.html: open layouts/base.html: file does not exist"},
        {"pages/setup.html", std::nullopt,
         "failed to load template pages/setup.html: open pages/setup.html: file does not exist"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one broken text from causing the error of the next.
        auto texts = minimalTexts();
        if (c.text) texts[c.path] = *c.text;
        else texts.erase(c.path);
        auto views = loadTexts(texts);
        ASSERT_FALSE(views.ok()) << c.path;
        // rfind with position 0 can match only at the very start, so this is a prefix test and the
        // rest of the message may vary.
        EXPECT_EQ(views.error().message.rfind(c.error, 0), 0u) << c.path << ": " << views.error().message;
    }
}

TEST(Views, EmbeddedTemplatesParseOnceForTheProcess) {
    auto first = Views::loadEmbedded();
    ASSERT_TRUE(first.ok()) << first.error().message;
    auto again = Views::loadEmbedded();
    ASSERT_TRUE(again.ok());
    // Equal pointers mean the second call returned the same registry object, not an equal copy.
    EXPECT_EQ(first->get(), again->get());

    // The handlers' slices hand out the registry's own sets, not sets parsed again.
    const Views& v = **first;
    auto shell = ShellTemplates::loadEmbedded();
    auto mail = MailViews::loadEmbedded();
    auto compose = ComposeViews::loadEmbedded();
    ASSERT_TRUE(shell.ok() && mail.ok() && compose.ok());
    EXPECT_TRUE(sameSet((*shell)->shell(), v.shell()));
    EXPECT_TRUE(sameSet((*shell)->root(), v.shell()));
    EXPECT_TRUE(sameSet((*shell)->content(), v.content()));
    EXPECT_TRUE(sameSet((*mail)->set(), v.content()));
    EXPECT_TRUE(sameSet((*compose)->outbox(), v.content()));
    EXPECT_TRUE(sameSet((*compose)->compose(), v.compose()));
    // The counter-check: two different sets must not compare as the same, or the checks above
    // would prove nothing.
    EXPECT_FALSE(sameSet(v.shell(), v.content()));
}

TEST(Views, TheSetupPageIsItsTextAsLoaded) {
    auto views = Views::loadEmbedded();
    ASSERT_TRUE(views.ok()) << views.error().message;
    // The expected text is loaded with the stylesheet from assets and never parsed. Equality holds
    // as long as no action in the page changes its output when rendered without data.
    auto text = tmpl::loadTemplate(qv::embedded::templates(), "pages/setup.html", assets::TailwindCSS());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(render((*views)->setup(), "pages/setup.html"), *text);
}

}  // namespace
}  // namespace qv::web::views_test
