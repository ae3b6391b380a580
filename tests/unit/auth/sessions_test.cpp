/*
 * Exercises recording, revoking and purging through the public functions, then checks the effect
 * by asking SessionRevoked or by reading the tables with plain SQL. Accounts are added before
 * sessions are recorded for them, and RevokeAllSessions ends only what was recorded before the
 * call. The failure test closes the pool first, then reads the fixture's log to see that each
 * failed write left one line.
 */
#include <gtest/gtest.h>

#include "auth/sessions.hpp"
#include "sql/pool.hpp"
#include "unit/auth/auth_fixture.hpp"

namespace qv::auth::sessions_test {
namespace {

class SessionsTest : public authtest::AuthTest {
protected:
    std::string classOf(const std::string& jti) {
        auto row = pool().queryRow("SELECT class FROM auth_sessions WHERE jti = ?", jti);
        return row ? *row->text(0) : "<none>";
    }
    int64_t rows() { return *pool().queryRow("SELECT COUNT(*) FROM auth_sessions")->int64(0); }
};

TEST_F(SessionsTest, RecordRevokeAndRevokeAll) {
    addUser("a@example.test");
    addUser("b@example.test");
    ASSERT_TRUE(RecordSession(pool(), "j1", "a@example.test", "web").ok());
    ASSERT_TRUE(RecordSession(pool(), "j2", "a@example.test", "app").ok());
    ASSERT_TRUE(RecordSession(pool(), "k1", "b@example.test", "web").ok());
    EXPECT_EQ(classOf("j2"), "app");

    EXPECT_FALSE(*SessionRevoked(pool(), "j1"));
    // A jti without a row and an empty jti both read as not revoked: only a revoked row ends a
    // session.
    EXPECT_FALSE(*SessionRevoked(pool(), "never-recorded"));
    EXPECT_FALSE(*SessionRevoked(pool(), ""));

    ASSERT_TRUE(RevokeSession(pool(), "j1").ok());
    EXPECT_TRUE(*SessionRevoked(pool(), "j1"));
    EXPECT_FALSE(*SessionRevoked(pool(), "j2"));

    // j1 is revoked already, so j2 is the session that shows the effect.
    ASSERT_TRUE(RevokeAllSessions(pool(), "a@example.test").ok());
    EXPECT_TRUE(*SessionRevoked(pool(), "j2"));
    EXPECT_FALSE(*SessionRevoked(pool(), "k1"));  // other accounts untouched
    ASSERT_TRUE(RecordSession(pool(), "j3", "a@example.test", "web").ok());
    EXPECT_FALSE(*SessionRevoked(pool(), "j3"));  // recorded after the revocation

    // Recording a jti again leaves the row as it was, revoked flag and class included.
    ASSERT_TRUE(RecordSession(pool(), "j2", "a@example.test", "web").ok());
    EXPECT_TRUE(*SessionRevoked(pool(), "j2"));
    EXPECT_EQ(classOf("j2"), "app");
}

TEST_F(SessionsTest, EmptyArgumentsWriteNothing) {
    int64_t before = rows();
    // These calls report success although they store nothing, so the status alone proves little
    // and the row count is compared as well.
    EXPECT_TRUE(RecordSession(pool(), "", "a@example.test", "web").ok());
    EXPECT_TRUE(RecordSession(pool(), "j", "", "web").ok());
    EXPECT_TRUE(RevokeSession(pool(), "").ok());
    EXPECT_TRUE(RevokeAllSessions(pool(), "").ok());
    EXPECT_EQ(rows(), before);
}

TEST_F(SessionsTest, StoreFailuresAreReportedNotSwallowed) {
    // With the pool closed, every call below has to come back as a failed result.
    pool().close();
    auto revoked = SessionRevoked(pool(), "j1");
    EXPECT_FALSE(revoked.ok());  // the guard turns this into 503, never into "not revoked"
    EXPECT_FALSE(RecordSession(pool(), "j1", "a@example.test", "web").ok());
    EXPECT_FALSE(RevokeSession(pool(), "j1").ok());
    EXPECT_FALSE(RevokeAllSessions(pool(), "a@example.test").ok());
    EXPECT_EQ(logs.count("[sessions] record for a@example.test: "), 1u);
    EXPECT_EQ(logs.count("[sessions] revoke: "), 1u);
    EXPECT_EQ(logs.count("[sessions] revoke-all for a@example.test: "), 1u);
}

TEST_F(SessionsTest, ChallengePurgeKeepsTheLastFiveMinutes) {
    // The age is bound twice: as the challenge text, which names the row in the final comparison,
    // and as the strftime modifier that dates it. A failed ASSERT_TRUE leaves only this lambda,
    // not the test.
    auto insert = [&](const char* age) {
        ASSERT_TRUE(pool()
                        .exec("INSERT INTO passkey_challenges (email, challenge, challenge_type, created_at) "
                              "VALUES ('a@example.test', ?, 'auth', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', ?))",
                              age, age)
                        .ok());
    };
    insert("-4 minutes");
    insert("-6 minutes");
    ASSERT_TRUE(CleanExpiredChallenges(pool()).ok());
    auto rows = pool().query("SELECT challenge FROM passkey_challenges");
    std::vector<std::string> left;
    ASSERT_TRUE(rows->each([&](const sql::Rows& r) {
                        left.push_back(*r.text(0));
                        return Status::Ok();
                    })
                    .ok());
    EXPECT_EQ(left, std::vector<std::string>{"-4 minutes"});
}

}  // namespace
}  // namespace qv::auth::sessions_test
