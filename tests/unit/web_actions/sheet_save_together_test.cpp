// A sheet's saved body and the command-log position it holds are stored together, on the store
// of this run: a save whose position cannot be stored answers "Save failed" and leaves the old
// body, so a later opening never replays commands onto a body that already holds them.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "auth/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/accounts.hpp"
#include "store/files/user_files.hpp"
#include "unit/store/engine_store.hpp"
#include "unit/web_actions/table_rows.hpp"
#include "web/files/files_handlers.hpp"
#include "web/reply.hpp"

namespace qv::web::actiontest::sheet_save_together_test {
namespace {

constexpr const char* kOwner = "olga@example.test";

class SheetSaveTogether : public storetest::EngineStoreTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(store::CreateUser(db(), kOwner, "", "x", false).ok());
        auto id = store::CreateUserFileDoc(db(), kOwner, "Plan", "sheet", "a,b\n", 0);
        ASSERT_TRUE(id.ok()) << id.error().message;
        sheet = *id;
        FilesDeps deps;
        deps.store = handle();
        files = std::make_unique<FilesHandler>(std::move(deps));
    }

    http::ResponseWriter save(const std::string& body) {
        http::Request r = http::Request::make("POST", "/api/files/update");
        r.headers.set("Content-Type", "application/json");
        r.body = http::Body::fromString(nlohmann::json{{"id", sheet}, {"body", body}}.dump());
        auth::setCaller(r, kOwner, kOwner, false);
        http::ResponseWriter w;
        adaptReplyHandler([this](http::Request& q) { return files->Update(q); })(r, w);
        return w;
    }
    std::string storedBody() {
        auto f = store::GetUserFile(db(), kOwner, sheet);
        EXPECT_TRUE(f.ok());
        return f.ok() ? f->Body : std::string();
    }

    int64_t sheet = 0;
    std::unique_ptr<FilesHandler> files;
};

TEST_F(SheetSaveTogether, ASaveWhoseLogPositionIsRefusedKeepsTheOldBody) {
    std::optional<http::ResponseWriter> refused;
    {
        TableTakenAway away(db(), "sheet_snapshots");
        refused = save("c,d\n");
    }
    EXPECT_EQ(refused->status(), 500);
    EXPECT_EQ(refused->body(), "{\"error\":\"Save failed\"}\n");
    EXPECT_EQ(storedBody(), "a,b\n");

    auto saved = save("c,d\n");
    EXPECT_EQ(saved.status(), 200) << saved.body();
    EXPECT_EQ(storedBody(), "c,d\n");
    EXPECT_EQ(tableRows(db(), {"sheet_snapshots"}).size(), 1u);
}

}  // namespace
}  // namespace qv::web::actiontest::sheet_save_together_test
