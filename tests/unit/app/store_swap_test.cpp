// The store handle swapped while the mailbox page is being served: every request finishes on
// the pool it started with, and a pool is closed only once nobody uses it any more.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "auth/tokens.hpp"
#include "config/config.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "sql/connect.hpp"
#include "sql/pool.hpp"
#include "sql/sqlite.hpp"
#include "store/accounts.hpp"
#include "store/handle.hpp"
#include "store/mail/labels.hpp"
#include "support/test_env.hpp"
#include "unit/app/routes_only.hpp"

namespace qv::app::store_swap_test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUser = "swap@example.test";

class StoreSwapTest : public ::testing::Test {
protected:
    std::shared_ptr<config::Config> configFor(const std::string& path) {
        auto cfg = std::make_shared<config::Config>();
        cfg->DBName = "sqlite";
        cfg->SQLitePath = path;
        cfg->JWTSecret = "0123456789abcdef0123456789abcdef-swap";
        return cfg;
    }

    // A further pool on the server's store file, as a switch to another pool would install.
    std::shared_ptr<sql::Pool> openPool() {
        auto pool = sql::sqlitedb::Connect(dir.file("store.db"));
        if (!pool) throw std::runtime_error(pool.error().message);
        return *pool;
    }

    testing::TempDir dir;
};

TEST_F(StoreSwapTest, MailboxPageRequestsSurviveSwapsAndNoneMeetsAClosedPool) {
    auto cfg = configFor(dir.file("store.db"));
    auto handle = std::make_shared<store::Handle>();
    Options opts;
    opts.env = config::mapEnv({});
    opts.connect.env = config::mapEnv({});
    opts.store = handle;
    // The page alone: no mail loops or queue workers in this test.
    Services s = routesOnlyServices(opts.env);
    auto built = NewDesktop(cfg, "", std::move(s), opts);
    ASSERT_TRUE(built.ok()) << built.error().message;
    std::unique_ptr<App> app = std::move(*built);
    ASSERT_TRUE(store::CreateUser(*handle->pool(), kUser, "Swap", "sealed", false).ok());
    ASSERT_TRUE(store::EnsureSystemLabels(*handle->pool(), kUser).ok());

    auto token = auth::GenerateWebToken(kUser, 0, *cfg);
    ASSERT_TRUE(token.ok()) << token.error().message;
    const std::string target = "/mailbox/" + std::string(kUser) + "/inbox";

    // Pools swapped out are closed by this reaper once their last user lets go, as the live
    // switch does; a request still on one would fail.
    std::mutex retiredMu;
    std::vector<std::shared_ptr<sql::Pool>> retired;
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        int n = 1;
        while (!stop) {
            auto previous = handle->install(openPool(), sql::PoolInfo{"sqlite", 0, "pool " + std::to_string(n), ""});
            ++n;
            ++swaps;
            std::lock_guard lk(retiredMu);
            retired.push_back(std::move(previous));
            std::erase_if(retired, [](const std::shared_ptr<sql::Pool>& p) {
                if (p.use_count() > 1) return false;
                p->close();
                return true;
            });
            std::this_thread::sleep_for(1ms);
        }
    });

    constexpr int kRequests = 200;
    std::atomic<int> next{0}, ok{0};
    std::vector<std::string> failures;
    std::mutex failuresMu;
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&] {
            while (swaps.load() == 0) std::this_thread::yield();
            while (next.fetch_add(1) < kRequests) {
                auto r = http::Request::make("GET", target);
                r.headers.add("Cookie", "authToken=" + *token);
                http::ResponseWriter w;
                app->Handler(r, w);
                if (w.status() == 200 && w.body().find(kUser) != std::string::npos) {
                    ++ok;
                } else {
                    std::lock_guard lk(failuresMu);
                    failures.push_back(std::to_string(w.status()) + ": " + std::string(w.body().substr(0, 200)));
                }
            }
        });
    }
    for (auto& c : clients) c.join();
    stop = true;
    swapper.join();

    EXPECT_EQ(ok.load(), kRequests);
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_GT(swaps.load(), 1) << "the handle was never swapped while requests ran";

    app->Stop();
    app.reset();
    handle->reset()->close();
    for (auto& p : retired) p->close();
}

}  // namespace
}  // namespace qv::app::store_swap_test
