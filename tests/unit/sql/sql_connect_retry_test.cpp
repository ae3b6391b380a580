// The first MariaDB/MySQL connection: retries against a server that is not there, and settings
// refused before any attempt. No server needed.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "sql/connect.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace connect_retry_tests {
using namespace qv;
using qv::testing::LogCapture;

namespace {

// Runs the connect loop without a server and without real waiting: the port is a closed one on
// loopback, and the replaced sleep only notes each requested delay in waits. The tests then
// compare the attempts in the log with the delays noted, or check that bad settings leave both
// empty.
class MariaDBRetry : public ::testing::Test {
protected:
    void SetUp() override {
        cfg.DBHost = "127.0.0.1";
        cfg.DBPort = qv::testing::closedLoopbackPort();
        cfg.DBName = "quorvane";
        opts.sleep = [this](std::chrono::milliseconds d) { waits.push_back(d); };
    }
    config::Config cfg;
    sql::ConnectOptions opts;
    std::vector<std::chrono::milliseconds> waits;
};

TEST_F(MariaDBRetry, UnreachableServerGetsFifteenAttemptsTwoSecondsApart) {
    LogCapture log;
    auto st = sql::Connect(cfg, opts);
    ASSERT_FALSE(st.ok());

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 15u) << log.text();
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(
            lines[i].rfind("[db] Connection attempt " + std::to_string(i + 1) + " failed: Error 2002 (HY000): ", 0), 0u)
            << lines[i];
    }
    // A wait follows the last attempt too: 15 waits of 2 seconds make the 30s named in the final
    // error.
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(15, std::chrono::milliseconds(2000)));
    // Cut from the error number on, because the returned status must end with the last attempt's
    // own error.
    const std::string last = lines.back().substr(lines.back().find("Error 2002"));
    EXPECT_EQ(st.error().message, "failed to connect to DB after 30s: " + last);
}

TEST_F(MariaDBRetry, SettingsNoServerCouldTakeFailBeforeAnyAttempt) {
    struct Case {
        const char* name;
        std::function<void(config::Config&)> edit;
        const char* want;
    };
    // The explicit lengths keep the text after the NUL: 7 counts s, e, NUL, c, r, e and t, where a
    // plain literal would stop at "se".
    const Case cases[] = {
        {"port_too_high", [](config::Config& c) { c.DBPort = 70000; }, "failed to open DB: invalid port 70000"},
        {"port_zero", [](config::Config& c) { c.DBPort = 0; }, "failed to open DB: invalid port 0"},
        {"nul_in_password", [](config::Config& c) { c.DBPass = std::string("se\0cret", 7); },
         "failed to open DB: invalid password: contains a NUL byte"},
        {"nul_in_name", [](config::Config& c) { c.DBName = std::string("db\0x", 4); },
         "failed to open DB: invalid database: contains a NUL byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config::Config cfgCase = cfg;
        c.edit(cfgCase);
        LogCapture log;
        auto st = sql::connectMySQL(cfgCase, opts);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, c.want);
        EXPECT_TRUE(log.lines().empty()) << log.text();
    }
    // Checked once after the loop, since waits gathers the delays of all cases.
    EXPECT_TRUE(waits.empty());
}

}  // namespace

}  // namespace connect_retry_tests
