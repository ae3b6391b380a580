// Every route of the assembled server, asked as a signed-in account with unknown ids, bodies it
// cannot use and then with its store broken under it: no 4xx or 5xx answer carries the store's,
// an engine's or a mail client's own text. Those go to the log; the client reads a fixed text.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "auth/sessions.hpp"
#include "auth/tokens.hpp"
#include "config/config.hpp"
#include "desktop/data/mailconfig.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/handle.hpp"
#include "store/mail/labels.hpp"
#include "support/internal_text.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "unit/app/routes_only.hpp"
#include "util/text.hpp"

namespace qv::app::honest_errors_test {
namespace {

constexpr std::string_view kAccount = "honest@example.test";

class HonestErrors : public ::testing::Test {
protected:
    void SetUp() override {
        auto built = assembleRoutesOnly(dir_.path().string(), [this](const web::Registration& r) {
            // "POST /path": the path, swept with every method as the others are.
            const std::string path = r.pattern.substr(r.pattern.find('/'));
            if (!r.testOnly && std::find(patterns_.begin(), patterns_.end(), path) == patterns_.end())
                patterns_.push_back(path);
        });
        ASSERT_TRUE(built.ok()) << built.error().message;
        cfg_ = built->cfg;
        app_ = std::move(built->app);
        auto& db = *app_->env().store->pool();
        auto sealed = cfg_->EncryptPassword("secret");
        ASSERT_TRUE(sealed.ok());
        ASSERT_TRUE(store::CreateUser(db, kAccount, "", *sealed, false).ok());
        ASSERT_TRUE(store::EnsureSystemLabels(db, kAccount).ok());
        auto token = auth::GenerateWebToken(std::string(kAccount), 0, *cfg_);
        ASSERT_TRUE(token.ok());
        auto claims = auth::VerifyToken(*token, *cfg_);
        ASSERT_TRUE(claims.ok());
        ASSERT_TRUE(auth::RecordSession(db, claims->ID, std::string(kAccount), auth::kClassWeb).ok());
        token_ = *token;
    }
    void TearDown() override {
        if (app_) app_->Stop();
    }

    // A target for the pattern: a sub-tree gets a segment of its own.
    static std::string targetOf(const std::string& pattern, const std::string& query) {
        std::string path = pattern;
        if (path == "/mailbox/") path += std::string(kAccount) + "/inbox/999999";
        else if (path.ends_with("/")) path += "999999";
        return path + query;
    }

    // Every route, every method the pages use, with ids nobody has and bodies that name them.
    // Returns how many answers were 4xx or 5xx.
    int sweep(const std::string& stage, bool storeBroken) {
        const std::string ids = R"({"id":999999,"note_id":999999,"folder_id":999999,"file_id":999999,)"
                                R"("parent_id":999999,"version_id":999999,"label_id":999999,"contact_id":999999,)"
                                R"("calendar_id":999999,"event_id":999999,"conversation_id":999999,"name":"x",)"
                                R"("title":"x","body":"x","to":"bob@example.test","kind":"doc",)"
                                R"("shares":[{"shared_with":"nobody@example.test","can_edit":true}]})";
        int failures = 0;
        for (const std::string& pattern : patterns_) {
            // The event streams and the spreadsheet relay stream stay open: nothing to judge.
            // Sign-out would end the session the sweep signs in with.
            if (pattern == "/api/events" || pattern.find("/stream") != std::string::npos ||
                pattern == "/api/auth/logout")
                continue;
            for (const char* method : {"GET", "POST", "DELETE"}) {
                for (const std::string& body : {std::string("{}"), ids, std::string("{not json")}) {
                    auto r =
                        http::Request::make(method, targetOf(pattern, "?id=999999&folder=999999&folder_id=999999&q=x"));
                    r.headers.set("Cookie", "authToken=" + token_);
                    r.headers.set("Content-Type", "application/json");
                    r.body = http::Body::fromString(body);
                    http::ResponseWriter w;
                    app_->Handler(r, w);
                    if (w.stream()) {
                        w.stream()->finish(http::StreamEnd::Departed);
                        continue;
                    }
                    if (w.status() < 400) continue;
                    ++failures;
                    // With the store whole, an id nobody has is the caller's mistake, never a 500.
                    if (!storeBroken) {
                        EXPECT_NE(w.status(), 500) << method << " " << r.target << " " << body << " -> " << w.body();
                    }
                    EXPECT_FALSE(testing::holdsInternalText(w.body()))
                        << stage << ": " << method << " " << r.target << " " << body << " -> " << w.status() << " "
                        << w.body();
                }
            }
        }
        return failures;
    }

    testing::TempDir dir_;
    std::shared_ptr<config::Config> cfg_;
    std::unique_ptr<App> app_;
    std::vector<std::string> patterns_;
    std::string token_;
};

TEST_F(HonestErrors, NoRouteAnswersAFailureWithInternalText) {
    ASSERT_GT(patterns_.size(), 100u);
    // The desktop's own routes are rows of the table, swept with the others.
    EXPECT_NE(std::find(patterns_.begin(), patterns_.end(), "/api/desktop/mail-config"), patterns_.end());
    testing::LogCapture logs;
    EXPECT_GT(sweep("unknown ids", false), 0);

    // The store breaks under the handlers: every application table goes, the account, its
    // session and its delegations stay, so the guards still let the requests in.
    auto& db = *app_->env().store->pool();
    std::vector<std::pair<std::string, std::string>> objects;  // type, name; triggers and views first
    auto rows = db.query(
        "SELECT type, name FROM sqlite_master WHERE type IN ('trigger', 'view', 'table') AND name NOT LIKE 'sqlite_%' "
        "ORDER BY CASE type WHEN 'trigger' THEN 0 WHEN 'view' THEN 1 ELSE 2 END");
    ASSERT_TRUE(rows.ok());
    while (rows->next()) objects.emplace_back(rows->text(0).value_or(""), rows->text(1).value_or(""));
    const std::set<std::string> kept{"users",    "auth_sessions",     "delegations",
                                     "api_keys", "schema_migrations", "app_meta"};
    // Emptied first, while every table a foreign key names still stands.
    for (const auto& [type, name] : objects)
        if (type == "table" && !kept.contains(name)) (void)db.exec("DELETE FROM " + name);
    // A table another one's foreign key names goes once that one has gone: passes until none is left.
    std::vector<std::pair<std::string, std::string>> left;
    for (const auto& o : objects)
        if (!kept.contains(o.second)) left.push_back(o);
    for (int pass = 0; pass < 10 && !left.empty(); ++pass) {
        std::vector<std::pair<std::string, std::string>> still;
        for (const auto& [type, name] : left)
            if (!db.exec("DROP " + text::toUpperASCII(type) + " IF EXISTS " + name)) still.emplace_back(type, name);
        left = std::move(still);
    }
    ASSERT_TRUE(left.empty()) << left.front().second;
    EXPECT_GT(sweep("broken store", true), 0);
    // What the answers left out reached the log.
    EXPECT_NE(logs.text().find("no such table"), std::string::npos);
}

}  // namespace
}  // namespace qv::app::honest_errors_test
