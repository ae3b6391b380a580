// The sign-in service's outcomes, without HTTP: what each way a sign-in, a re-entry, a sign-out
// or a session check ends in, and what it leaves in the store.
#include "auth/signin.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "auth/sessions.hpp"
#include "auth/tokens.hpp"
#include "unit/auth/auth_fixture.hpp"

namespace qv::auth::signin_test {
namespace {

// Runs the real service over the fixture's store, configuration and clock, with the mail server
// and both hooks replaced by lambdas that record their calls. The lambdas capture this, so a
// service must not outlive the fixture object, and all services built within one test share the
// counter and lists below.
class SignInServiceTest : public authtest::AuthTest {
protected:
    std::map<std::string, std::string> passwords;                       // what the mail server accepts
    std::function<Status(std::string_view, std::string_view)> onCheck;  // replaces the check when set
    int checks = 0;
    std::vector<std::string> synced, stopped;

    // Each call builds a separate service over the same store, so accounts and sessions carry over
    // from one call to the next. With false, imapCheck stays empty.
    SignInService service(bool withCheck = true) {
        SignInDeps d;
        d.store = handle();
        d.cfg = cfg;
        d.clock = clock;
        if (withCheck)
            d.imapCheck = [this](std::string_view e, std::string_view p) -> Status {
                // Counted before an answer is chosen, so checks includes refused attempts and
                // those answered by onCheck.
                ++checks;
                if (onCheck) return onCheck(e, p);
                auto it = passwords.find(std::string(e));
                // An unknown address and a wrong password give the same error. The LoginRefused
                // kind marks it as a refusal; the outage cases below return errors without that
                // kind.
                if (it == passwords.end() || it->second != p)
                    return Error("imap login failed: [AUTHENTICATIONFAILED]", ErrorKind::LoginRefused);
                return Status::Ok();
            };
        // The callback parameter is left unnamed and never called, so no test here can depend on a
        // sync finishing.
        d.hooks.startFullSync = [this](const std::string& e, const std::string& p, std::function<void(Status)>) {
            synced.push_back(e + ":" + p);
        };
        d.hooks.stopIdleLoop = [this](const std::string& e, std::chrono::seconds wait) {
            stopped.push_back(e + "@" + std::to_string(wait.count()));
        };
        return SignInService(d);
    }
    std::string sessionClass(const std::string& token) {
        auto c = VerifyToken(token, *cfg, *clock);
        if (!c) return "<invalid>";
        auto row = pool().queryRow("SELECT class FROM auth_sessions WHERE jti = ?", c->ID);
        return row ? *row->text(0) : "<none>";
    }
    // Pass only a token that verifies, because the result is dereferenced unchecked. A revoked
    // token still qualifies: VerifyToken is given no store and so cannot see the revocation.
    bool revoked(const std::string& token) { return *SessionRevoked(pool(), VerifyToken(token, *cfg, *clock)->ID); }
};

// Each case pins the number of mail server checks too: 0 when the address or password is missing,
// because that is settled without asking, and 1 when both are present.
TEST_F(SignInServiceTest, RefusalsAndOutagesCreateNothing) {
    passwords["alice@example.test"] = "right";
    struct Case {
        const char* name;
        std::string email, password;
        std::function<Status(std::string_view, std::string_view)> check;
        SignInStatus status;
        int checks;
        const char* logged;  // a line of the log, or none
    };
    const Case cases[] = {
        {"no address", "", "pw", nullptr, SignInStatus::MissingCredentials, 0, nullptr},
        {"no password", "alice@example.test", "", nullptr, SignInStatus::MissingCredentials, 0, nullptr},
        {"wrong password", "alice@example.test", "wrong", nullptr, SignInStatus::Refused, 1, nullptr},
        {"server down", "alice@example.test", "right",
         [](std::string_view, std::string_view) { return Status(Error("imap connect failed: refused")); },
         SignInStatus::MailServerUnavailable, 1, "[login] alice@example.test: imap connect failed: refused"},
        {"untrusted certificate", "alice@example.test", "right",
         [](std::string_view, std::string_view) {
             // This message starts like the one for the server that is down, but the error also
             // carries a kind of its own, and the expected status is CertificateRefused instead of
             // MailServerUnavailable.
             return Status(Error("imap connect failed: certificate", kIMAPCertificateRefused));
         },
         SignInStatus::CertificateRefused, 1, "[login] alice@example.test: imap connect failed: certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases run on one fixture object, so the counter, the check and the log are reset
        // here; otherwise the exact counts below would include earlier cases.
        checks = 0;
        onCheck = c.check;
        logs.clear();
        const SignInOutcome out = service().signIn(c.email, c.password, SessionClass::Web);
        EXPECT_EQ(out.status, c.status);
        EXPECT_TRUE(out.token.empty());
        EXPECT_EQ(checks, c.checks);
        if (c.logged) {
            EXPECT_EQ(logs.count(c.logged), 1u);
        }
        // None of the expected log texts contains "right", so a hit would mean that the password
        // itself was written to the log.
        for (const auto& line : logs.lines()) EXPECT_EQ(line.find("right"), std::string::npos) << line;
    }
    // Neither the store nor synced is reset between cases, so these two checks cover the whole
    // table, including the outages where the password was correct.
    EXPECT_FALSE(store::GetUser(pool(), "alice@example.test")->has_value());
    EXPECT_TRUE(synced.empty());
}

// Without a check wired in, a sign-in reads as an outage, never as a refused password.
TEST_F(SignInServiceTest, MissingCheckIsAnOutage) {
    EXPECT_EQ(service(false).signIn("alice@example.test", "pw", SessionClass::Web).status,
              SignInStatus::MailServerUnavailable);
}

TEST_F(SignInServiceTest, FirstAccountIsAdministratorWithLabelsAndARecordedSession) {
    passwords["alice@example.test"] = "pw-a";
    passwords["bob@example.test"] = "pw-b";
    const SignInOutcome first = service().signIn("alice@example.test", "pw-a", SessionClass::Web);
    ASSERT_EQ(first.status, SignInStatus::SignedIn);
    EXPECT_EQ(first.email, "alice@example.test");
    EXPECT_TRUE(first.isAdmin);
    EXPECT_EQ(sessionClass(first.token), "web");
    // The expiry can be compared exactly because the service takes the time from the fixture's
    // clock, which stands at kStart.
    EXPECT_EQ(VerifyToken(first.token, *cfg, *clock)->ExpiresAt, authtest::kStart + kWebTokenSeconds);
    // Only the presence of labels is checked, so the set can change without breaking this test.
    EXPECT_GT(*pool().queryRow("SELECT COUNT(*) FROM labels WHERE email = ?", "alice@example.test")->int64(0), 0);
    EXPECT_EQ((*store::GetUser(pool(), "alice@example.test"))->DisplayName, "alice");
    // The entry holds address and password, which shows that the sync starts with the password
    // that was just accepted.
    EXPECT_EQ(synced, std::vector<std::string>{"alice@example.test:pw-a"});

    const SignInOutcome second = service().signIn("bob@example.test", "pw-b", SessionClass::App);
    ASSERT_EQ(second.status, SignInStatus::SignedIn);
    EXPECT_FALSE(second.isAdmin);
    EXPECT_EQ(sessionClass(second.token), "app");
    EXPECT_EQ(VerifyToken(second.token, *cfg, *clock)->ExpiresAt, authtest::kStart + kAppTokenSeconds);
    // Neither sign-in replaced a stored password, so there was no idle loop to stop.
    EXPECT_TRUE(stopped.empty());
}

// The account keeps the address it was created with, whatever letter case is typed later.
TEST_F(SignInServiceTest, TypedLetterCaseSignsIntoTheExistingAccount) {
    addUser("Alice@Example.test", true, "pw");
    // The map is searched by exact spelling, so the check succeeds only if the mail server is
    // asked with the address as typed. The outcome, the token and the sync below carry the stored
    // spelling instead.
    passwords["ALICE@example.TEST"] = "pw";
    const SignInOutcome out = service().signIn("ALICE@example.TEST", "pw", SessionClass::Web);
    ASSERT_EQ(out.status, SignInStatus::SignedIn);
    EXPECT_EQ(out.email, "Alice@Example.test");
    EXPECT_TRUE(out.isAdmin);
    EXPECT_EQ(VerifyToken(out.token, *cfg, *clock)->Email, "Alice@Example.test");
    EXPECT_EQ(synced, std::vector<std::string>{"Alice@Example.test:pw"});
}

TEST_F(SignInServiceTest, PasswordChangedOnTheMailServerIsResealedAndEndsOtherSessions) {
    addUser("alice@example.test", false, "old");
    // This session must exist before the password changes, as it is the one that the change has to
    // end.
    const std::string before = signIn("alice@example.test");
    passwords["alice@example.test"] = "new";
    const SignInOutcome out = service().signIn("alice@example.test", "new", SessionClass::Web);
    ASSERT_EQ(out.status, SignInStatus::SignedIn);
    EXPECT_EQ(*cfg->DecryptPassword((*store::GetUser(pool(), "alice@example.test"))->EncryptedPassword), "new");
    // The epoch goes from 0 to 1 with the new password, and the new token has to carry the same 1.
    EXPECT_EQ(epochOf("alice@example.test"), 1);
    EXPECT_EQ(VerifyToken(out.token, *cfg, *clock)->PwdEpoch, 1);
    EXPECT_TRUE(revoked(before));
    // The order inside the service matters: if RevokeAllSessions ran after the new session was
    // recorded, it would end that one as well.
    EXPECT_FALSE(revoked(out.token));
    EXPECT_EQ(stopped, std::vector<std::string>{"alice@example.test@5"});
    EXPECT_EQ(logs.count("[login] alice@example.test: stored IMAP password refreshed (changed on mail server)"), 1u);

    // The same password again changes nothing.
    ASSERT_EQ(service().signIn("alice@example.test", "new", SessionClass::Web).status, SignInStatus::SignedIn);
    EXPECT_EQ(epochOf("alice@example.test"), 1);
    // The list is not cleared after the first sign-in, so a size of 1 means that the second one
    // stopped nothing.
    EXPECT_EQ(stopped.size(), 1u);
}

// A third check of one address while two wait is refused before it reaches the mail server.
TEST_F(SignInServiceTest, ThirdCheckOfOneAddressAtOnceIsRefused) {
    passwords["eve@example.test"] = "pw";
    SignInService s = service();
    std::vector<SignInStatus> nested;
    int depth = 0;
    // Nesting makes the checks overlap on a single thread. The outer check runs at depth 1 and
    // signs in, the check of that sign-in runs at depth 2 and signs in again, and this third
    // sign-in finds both slots taken.
    onCheck = [&](std::string_view, std::string_view) -> Status {
        // Each check signs in again while it still holds its slot.
        if (++depth <= 2) nested.push_back(s.signIn("EVE@example.test", "pw", SessionClass::Web).status);
        return Status::Ok();
    };
    EXPECT_EQ(s.signIn("eve@example.test", "pw", SessionClass::Web).status, SignInStatus::SignedIn);
    // The innermost sign-in returns first, so its refusal leads the list. The nested calls use
    // "EVE" and the outer one "eve": if slots were counted by exact spelling, the third would be
    // only the second for its spelling and would get through.
    EXPECT_EQ(nested, (std::vector<SignInStatus>{SignInStatus::TooManyChecks, SignInStatus::SignedIn}));
    EXPECT_EQ(checks, 2);
}

TEST_F(SignInServiceTest, StoreOutageIsAStoreFailure) {
    passwords["alice@example.test"] = "pw";
    // The password is correct, so the failure cannot be blamed on the mail server.
    pool().close();
    EXPECT_EQ(service().signIn("alice@example.test", "pw", SessionClass::Web).status, SignInStatus::StoreFailed);
    EXPECT_TRUE(synced.empty());
}

TEST_F(SignInServiceTest, ReentryStoresThePasswordAndReplacesThePresentedSession) {
    addUser("alice@example.test", false, "old");
    // The app session is the one presented for replacement; the web session shows what happens to
    // the account's other sessions.
    const std::string app = signIn("alice@example.test", true);
    const std::string other = signIn("alice@example.test");

    passwords["alice@example.test"] = "new";
    EXPECT_EQ(service().reenter("alice@example.test", "nope", app).status, ReentryStatus::Refused);
    onCheck = [](std::string_view, std::string_view) { return Status(Error("imap connect failed: timeout")); };
    EXPECT_EQ(service().reenter("alice@example.test", "new", app).status, ReentryStatus::MailServerUnavailable);
    EXPECT_EQ(logs.count("[reauth] alice@example.test: imap connect failed: timeout"), 1u);
    // Neither the refused password nor the outage was stored, so the epoch has not moved.
    EXPECT_EQ(epochOf("alice@example.test"), 0);
    // Hands the answers back to the passwords map. Without this, the timeout would also answer the
    // calls that follow.
    onCheck = nullptr;

    const ReentryOutcome saved = service().reenter("alice@example.test", "new", app);
    ASSERT_EQ(saved.status, ReentryStatus::Saved);
    EXPECT_EQ(epochOf("alice@example.test"), 1);
    // The replacement takes over the class of the presented session, which here is app.
    EXPECT_EQ(sessionClass(saved.token), "app");
    EXPECT_EQ(VerifyToken(saved.token, *cfg, *clock)->PwdEpoch, 1);
    EXPECT_TRUE(revoked(other));
    EXPECT_EQ(stopped, std::vector<std::string>{"alice@example.test@5"});
    EXPECT_EQ(synced, std::vector<std::string>{"alice@example.test:new"});

    // Without a token, or with one that does not verify, the password is stored and no session made.
    passwords["alice@example.test"] = "newer";
    for (auto presented : {std::optional<std::string_view>(), std::optional<std::string_view>("forged")}) {
        const ReentryOutcome bare = service().reenter("alice@example.test", "newer", presented);
        EXPECT_EQ(bare.status, ReentryStatus::Saved);
        EXPECT_TRUE(bare.token.empty());
    }
    // Each re-entry raises the epoch, from 1 to 2 and then to 3, even though the second round
    // stores the same password again. A sign-in with an unchanged password leaves the epoch alone.
    EXPECT_EQ(epochOf("alice@example.test"), 3);
}

TEST_F(SignInServiceTest, SignOutAndSessionAccount) {
    addUser("alice@example.test", true);
    const std::string token = signIn("alice@example.test");
    const std::string second = signIn("alice@example.test");
    SignInService s = service();

    auto account = s.sessionAccount(token);
    ASSERT_TRUE(account.ok());
    ASSERT_TRUE(account->has_value());
    EXPECT_EQ((*account)->email, "alice@example.test");
    EXPECT_TRUE((*account)->isAdmin);
    // A missing, empty or forged token gives a successful result that holds no account. A caller
    // can therefore tell "nobody is signed in" from the store failure at the end of this test.
    for (std::optional<std::string_view> none : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                                                 std::optional<std::string_view>("forged")})
        EXPECT_FALSE(s.sessionAccount(none)->has_value());
    // This token is signed correctly, but no account with its address was added, so a valid
    // signature alone is not enough.
    EXPECT_FALSE(s.sessionAccount(*GenerateWebToken("gone@example.test", 0, *cfg, *clock))->has_value());

    // Without a usable token there is no session to end, and signing out still succeeds.
    EXPECT_TRUE(s.signOut(std::nullopt).ok());
    EXPECT_TRUE(s.signOut("forged").ok());
    EXPECT_TRUE(s.signOut(token).ok());
    EXPECT_TRUE(revoked(token));

    pool().close();
    EXPECT_FALSE(s.sessionAccount(token).ok());
    // The second session is kept for this point: it is still live, so a sign-out that the store
    // cannot record has to be reported.
    EXPECT_FALSE(s.signOut(second).ok());
}

}  // namespace
}  // namespace qv::auth::signin_test
