// Every page route of the assembled server, asked by an account in the dark theme and by one in
// the light theme: each full page opens in its account's theme, whichever handler drew it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "auth/sessions.hpp"
#include "auth/tokens.hpp"
#include "config/config.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/files/user_files.hpp"
#include "store/handle.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/ingest.hpp"
#include "store/mail/labels.hpp"
#include "store/user_settings.hpp"
#include "support/test_env.hpp"
#include "unit/app/routes_only.hpp"
#include "util/time.hpp"
#include "web/routes.hpp"

namespace qv::app::page_theme_test {
namespace {

constexpr std::string_view kDark = "night@example.test";
constexpr std::string_view kLight = "day@example.test";

// The page routes the walk must reach as full pages; a route missing here would mean the walk
// lost its way, not that the page is themed.
const std::set<std::string> kExpectedPages = {
    "/calendar",
    "/settings",
    "/settings/chat",
    "/settings/calendar",
    "/settings/notes",
    "/settings/contacts",
    "/settings/filters",
    "/settings/admin",
    "/settings/chat/admin",
    "/settings/delegates",
    "/mailbox/{inbox}",
    "/mailbox/{outbox}",
    "/mailbox/{message}",
    "/filters",
    "/compose",
    "/contacts",
    "/notes",
    "/chat",
    "/files",
    "/files/view",
};

struct Account {
    std::string email, token;
    int64_t messageID = 0, fileID = 0;
};

class PageTheme : public ::testing::Test {
protected:
    void SetUp() override {
        auto built = assembleRoutesOnly(dir_.path().string(), [this](const web::Registration& r) {
            if (!r.testOnly && !r.writes && r.guard == web::Guard::Session && !r.pattern.starts_with("/api/"))
                patterns_.push_back(r.pattern);
        });
        ASSERT_TRUE(built.ok()) << built.error().message;
        cfg_ = built->cfg;
        app_ = std::move(built->app);
        dark_ = signedIn(kDark, true);
        light_ = signedIn(kLight, false);
    }
    void TearDown() override {
        if (app_) app_->Stop();
    }

    // An administrator (the administration pages are pages too) in the given theme, with one
    // message and one file for the pages that show one.
    Account signedIn(std::string_view email, bool dark) {
        Account a{std::string(email), {}};
        auto& db = *app_->env().store->pool();
        auto sealed = cfg_->EncryptPassword("secret");
        EXPECT_TRUE(sealed.ok());
        EXPECT_TRUE(store::CreateUser(db, email, "", sealed.value_or(""), true).ok());
        EXPECT_TRUE(store::EnsureSystemLabels(db, email).ok());
        EXPECT_TRUE(store::UpdateUserSettingsNotifying(db, email, dark, "", false, false, true, "desc").ok());
        auto id = store::InsertMessage(db, email, "<theme@t>", "", "", "Hello", "carol@example.org", "Carol", "[]",
                                       "[]", "", std::nullopt, 10, unixSeconds(1700000000));
        EXPECT_TRUE(id.ok());
        a.messageID = id.value_or(0);
        EXPECT_TRUE(store::InsertMessageFlags(db, email, a.messageID, true, false, false, false, false).ok());
        auto inbox = store::GetLabelBySlug(db, email, "inbox");
        EXPECT_TRUE(inbox.ok() && *inbox);
        if (inbox.ok() && *inbox) {
            std::vector<int64_t> ids{a.messageID};
            EXPECT_TRUE(store::BulkAddLabel(db, email, ids, (**inbox).ID).ok());
        }
        auto file = store::CreateUserFileDoc(db, email, "Plan", "doc", "<p>x</p>", 0);
        EXPECT_TRUE(file.ok());
        a.fileID = file.value_or(0);
        auto token = auth::GenerateWebToken(a.email, 0, *cfg_);
        EXPECT_TRUE(token.ok());
        auto claims = auth::VerifyToken(token.value_or(""), *cfg_);
        EXPECT_TRUE(claims.ok());
        if (claims.ok()) {
            EXPECT_TRUE(auth::RecordSession(db, claims->ID, a.email, auth::kClassWeb).ok());
        }
        a.token = token.value_or("");
        return a;
    }

    // The targets of a pattern, each with the name kExpectedPages knows it by.
    static std::vector<std::pair<std::string, std::string>> targetsOf(const std::string& pattern, const Account& a) {
        if (pattern == "/mailbox/")
            return {{"/mailbox/{inbox}", "/mailbox/" + a.email + "/inbox"},
                    {"/mailbox/{outbox}", "/mailbox/" + a.email + "/outbox"},
                    {"/mailbox/{message}", "/mailbox/" + a.email + "/inbox/" + std::to_string(a.messageID)}};
        if (pattern == "/files/view") return {{pattern, pattern + "?id=" + std::to_string(a.fileID)}};
        return {{pattern, pattern}};
    }

    // Walks every page route as `a`; each full page's opening tag must name the theme (or not).
    // Returns the names of the routes that answered a full page.
    std::set<std::string> walk(const Account& a, bool dark) {
        std::set<std::string> pages;
        for (const std::string& pattern : patterns_) {
            // Re-entering the mail password is a sign-in page, themeless as the sign-in itself; the
            // spreadsheet engine's files are the static bundle its host page themes by message.
            if (pattern == "/reauth" || pattern == "/cellweave/") continue;
            for (const auto& [name, target] : targetsOf(pattern, a)) {
                auto r = http::Request::make("GET", target);
                r.headers.set("Cookie", "authToken=" + a.token);
                http::ResponseWriter w;
                app_->Handler(r, w);
                if (w.stream()) {
                    w.stream()->finish(http::StreamEnd::Departed);
                    continue;
                }
                const std::string body(w.body());
                const size_t open = body.find("<html");
                if (w.status() != 200 || open == std::string::npos) continue;
                pages.insert(name);
                const std::string tag = body.substr(open, body.find('>', open) - open + 1);
                EXPECT_EQ(tag.find("class=\"dark\"") != std::string::npos, dark)
                    << a.email << " " << target << ": " << tag;
            }
        }
        return pages;
    }

    testing::TempDir dir_;
    std::shared_ptr<config::Config> cfg_;
    std::unique_ptr<App> app_;
    std::vector<std::string> patterns_;
    Account dark_, light_;
};

TEST_F(PageTheme, EveryPageOpensInItsAccountsTheme) {
    for (const auto& [account, dark] : {std::pair{&dark_, true}, std::pair{&light_, false}}) {
        SCOPED_TRACE(account->email);
        const std::set<std::string> pages = walk(*account, dark);
        for (const std::string& expected : kExpectedPages)
            EXPECT_TRUE(pages.contains(expected)) << expected << " answered no full page";
    }
}

}  // namespace
}  // namespace qv::app::page_theme_test
