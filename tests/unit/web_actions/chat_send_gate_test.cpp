// A chat send that meets the write gate of a live switch closing stores all of itself or
// nothing: the message and its sender's read mark commit together, so a refused send leaves
// no message a retry would post twice, and a send the gate waited for keeps both.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "auth/context.hpp"
#include "http/request.hpp"
#include "sql/driver.hpp"
#include "sql/pool.hpp"
#include "sql/sqlite.hpp"
#include "store/accounts.hpp"
#include "store/chat/conversations.hpp"
#include "store/handle.hpp"
#include "support/store_db.hpp"
#include "support/test_env.hpp"
#include "web/chat/chat_handler.hpp"
#include "web/reply.hpp"

namespace qv::web::chat_send_gate_test {
namespace {

constexpr const char* kSender = "sam@example.test";

// Connections of the real store that run `hook` once when the read mark's statement is
// prepared, that is after the message is written and before the mark passes the gate.
class HookedConnection : public sql::driver::Connection {
public:
    HookedConnection(std::unique_ptr<sql::driver::Connection> inner, std::function<void()>* hook)
        : inner_(std::move(inner)), hook_(hook) {}
    Result<std::unique_ptr<sql::driver::Statement>> prepare(std::string_view sql) override {
        if (sql.find("SET last_read_msg_id") != std::string_view::npos && *hook_) {
            auto run = std::move(*hook_);
            *hook_ = nullptr;
            run();
        }
        return inner_->prepare(sql);
    }
    Status begin() override { return inner_->begin(); }
    Status commit() override { return inner_->commit(); }
    Status rollback() override { return inner_->rollback(); }
    Status ping() override { return inner_->ping(); }
    bool usable() const override { return inner_->usable(); }
    std::optional<bool> inTransaction() const override { return inner_->inTransaction(); }

private:
    std::unique_ptr<sql::driver::Connection> inner_;
    std::function<void()>* hook_;
};

class HookedConnector : public sql::driver::Connector {
public:
    HookedConnector(std::unique_ptr<sql::driver::Connector> inner, std::function<void()>* hook)
        : inner_(std::move(inner)), hook_(hook) {}
    Result<std::unique_ptr<sql::driver::Connection>> open() override {
        auto c = inner_->open();
        if (!c) return c.error();
        return std::unique_ptr<sql::driver::Connection>(std::make_unique<HookedConnection>(std::move(*c), hook_));
    }
    sql::Dialect dialect() const override { return inner_->dialect(); }

private:
    std::unique_ptr<sql::driver::Connector> inner_;
    std::function<void()>* hook_;
};

int64_t count(sql::Pool& db, const char* query) {
    auto row = db.queryRow(query);
    int64_t n = -1;
    if (row) (void)row->scan(n);
    return n;
}

TEST(ChatSendGate, ASendTheGateMeetsBetweenItsWritesStoresAllOrNothing) {
    testing::StoreDB store;
    ASSERT_TRUE(store::CreateUser(*store.pool(), kSender, "", "x", true).ok());
    auto channel = store::CreateChatChannel(*store.pool(), "general", "general", "", false, kSender);
    ASSERT_TRUE(channel.ok()) << channel.error().message;

    std::function<void()> hook;
    auto pool = sql::Pool::create(std::make_unique<HookedConnector>(sql::sqlitedb::makeConnector(store.path()), &hook),
                                  sql::PoolLimits{4, 4});
    std::thread closer;
    std::atomic<bool> closed{false};
    // The switch shuts the gate while the send is between its two writes.
    hook = [&] {
        closer = std::thread([&] { closed = pool->closeWrites(std::chrono::seconds(5)).ok(); });
        while (!pool->writesClosed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };

    ChatDeps deps;
    deps.store = std::make_shared<store::Handle>(pool);
    testing::TempDir files;
    deps.attachmentDir = files.path().string();
    ChatHandler chat(std::move(deps));
    http::Request r = http::Request::make("POST", "/api/chat/send");
    r.headers.set("Content-Type", "application/json");
    r.body = http::Body::fromString(nlohmann::json{{"conversation_id", *channel}, {"body_md", "hello"}}.dump());
    auth::setCaller(r, kSender, kSender, true);

    const int64_t refusedBefore = store::writesRefusedOnThisThread();
    auto reply = chat.Send(r);
    const bool refused = store::writesRefusedOnThisThread() != refusedBefore || !reply || reply->status != 200;
    if (closer.joinable()) closer.join();
    pool->openWrites();

    const int64_t messages = count(*store.pool(), "SELECT COUNT(*) FROM chat_messages");
    const int64_t marked = count(*store.pool(), "SELECT COUNT(*) FROM chat_participants WHERE last_read_msg_id > 0");
    if (refused) {
        EXPECT_EQ(messages, 0) << "a refused send stored its message";
    } else {
        EXPECT_TRUE(closed) << "the gate closed after the send";
        EXPECT_EQ(messages, 1);
        EXPECT_EQ(marked, 1) << "the sender's read mark";
    }
}

}  // namespace
}  // namespace qv::web::chat_send_gate_test
