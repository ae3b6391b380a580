/*
 * Exercises API keys from their creation to the guard that admits requests with them. CreateAPIKey
 * hands back the full key while the table keeps its hash and a short prefix; ResolveAPIKey finds
 * the record again from the full key, and APIKeyAuth admits or refuses a request by the key in its
 * headers. The tests change keys through the fixture's pool and the guard reads through its
 * handle, so a revocation made by a test shows in the next guarded request.
 */
#include <gtest/gtest.h>

#include <thread>

#include "auth/api_keys.hpp"
#include "auth/guards.hpp"
#include "sql/errors.hpp"
#include "unit/auth/auth_fixture.hpp"

namespace qv::auth::api_keys_test {
namespace {

class APIKeysTest : public authtest::AuthTest {
protected:
    // The handler behind the key guard reports who it was called for.
    http::Handler guarded = APIKeyAuth(handle(), [](http::Request& r, http::ResponseWriter& w) {
        w.write(GetEmail(r) + "|" + GetSessionEmail(r) + "|" + (GetIsAdmin(r) ? "admin" : "user") + "|" +
                (GetDelegation(r) ? "delegated" : "own"));
    });
};

TEST_F(APIKeysTest, GeneratedKeysHaveTheirFormAndOnlyTheHashIsStored) {
    GeneratedKey g = generateAPIKey();
    // 68 is the 4 characters of "qvl_" and 64 hex digits. The search for other characters
    // therefore starts at index 4, as "q", "v", "l" and "_" are not hex digits, and the
    // 12-character prefix shows 8 of the 64.
    EXPECT_EQ(g.key.size(), 68u);
    EXPECT_EQ(g.key.rfind("qvl_", 0), 0u);
    EXPECT_EQ(g.key.find_first_not_of("0123456789abcdef", 4), std::string::npos);
    EXPECT_EQ(g.prefix, g.key.substr(0, 12));
    EXPECT_EQ(g.hash, hashAPIKey(g.key));
    EXPECT_EQ(g.hash.size(), 64u);
    EXPECT_NE(generateAPIKey().key, g.key);

    auto created = CreateAPIKey(pool(), "a@example.test", "ci");
    ASSERT_TRUE(created.ok()) << created.error().message;
    auto row = pool().queryRow("SELECT key_hash, key_prefix, name FROM api_keys WHERE id = ?", created->record.ID);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(*row->text(0), hashAPIKey(created->key));
    EXPECT_EQ(*row->text(1), created->key.substr(0, 12));
    EXPECT_EQ(*row->text(2), "ci");
    auto leaked = pool().queryRow("SELECT COUNT(*) FROM api_keys WHERE key_hash = ? OR key_prefix = ?", created->key,
                                  created->key);
    EXPECT_EQ(*leaked->int64(0), 0);
}

TEST_F(APIKeysTest, ResolveStampsLastUseAndRevocationIsImmediate) {
    auto k = CreateAPIKey(pool(), "a@example.test", "Default");
    ASSERT_TRUE(k.ok());
    auto first = ResolveAPIKey(pool(), k->key);
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(isZero(first->LastUsedAt));  // carries the previous use: none
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto second = ResolveAPIKey(pool(), k->key);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(isZero(second->LastUsedAt));

    auto list = ListAPIKeys(pool(), "a@example.test");
    ASSERT_EQ(list->size(), 1u);
    EXPECT_FALSE(isZero((*list)[0].LastUsedAt));
    EXPECT_EQ((*list)[0].KeyPrefix, k->key.substr(0, 12));

    // Another owner's id changes nothing; the owner's own revocation is immediate.
    ASSERT_TRUE(RevokeAPIKey(pool(), "b@example.test", k->record.ID).ok());
    EXPECT_TRUE(ResolveAPIKey(pool(), k->key).ok());
    // ok() and the value answer different questions: an id that belongs to another owner is no
    // error, yet the value is false because nothing was revoked. Repeating a revocation gives the
    // same answer.
    EXPECT_FALSE(*RevokeAPIKey(pool(), "b@example.test", k->record.ID));
    ASSERT_TRUE(RevokeAPIKey(pool(), "a@example.test", k->record.ID).ok());
    EXPECT_FALSE(*RevokeAPIKey(pool(), "a@example.test", k->record.ID));  // already revoked
    auto gone = ResolveAPIKey(pool(), k->key);
    ASSERT_FALSE(gone.ok());
    EXPECT_TRUE(gone.error().is(sql::kNoRows));
    EXPECT_TRUE(ListAPIKeys(pool(), "a@example.test")->empty());
    // A key that was never issued gives the same kNoRows as a revoked one, in line with the single
    // message the guard has for both.
    auto never = ResolveAPIKey(pool(), "qvl_" + std::string(64, '0'));
    EXPECT_TRUE(never.error().is(sql::kNoRows));
}

TEST_F(APIKeysTest, ListIsNewestFirstAndOwnerOnly) {
    auto k1 = CreateAPIKey(pool(), "a@example.test", "one");
    auto k2 = CreateAPIKey(pool(), "a@example.test", "two");
    auto other = CreateAPIKey(pool(), "b@example.test", "theirs");
    ASSERT_TRUE(k1.ok() && k2.ok() && other.ok());
    auto list = ListAPIKeys(pool(), "a@example.test");
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].Name, "two");
    EXPECT_EQ((*list)[1].Name, "one");
}

TEST(ExtractAPIKey, HeadersInOrder) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string want;
    };
    // "Bearer" is matched with its capital and a following space, and the rest is trimmed, so
    // "Bearer    " leaves an empty key. An empty result stands for no usable key, whatever the
    // reason.
    const Case cases[] = {
        {{{"X-API-Key", "  qvl_abc  "}}, "qvl_abc"},
        {{{"Authorization", "Bearer  qvl_abc "}}, "qvl_abc"},
        {{{"X-API-Key", "qvl_x"}, {"Authorization", "Bearer qvl_y"}}, "qvl_x"},
        {{{"X-API-Key", "   "}, {"Authorization", "Bearer qvl_y"}}, ""},    // blank header still decides
        {{{"X-API-Key", ""}, {"Authorization", "Bearer qvl_y"}}, "qvl_y"},  // empty counts as absent
        {{{"Authorization", "bearer qvl_y"}}, ""},
        {{{"Authorization", "Bearer"}}, ""},
        {{{"Authorization", "Bearer    "}}, ""},
        {{{"Authorization", "Basic dXNlcjpwdw=="}}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        http::Request r = http::Request::make("GET", "/api/chat/bot/send");
        for (const auto& [k, v] : c.headers) r.headers.add(k, v);
        EXPECT_EQ(extractAPIKey(r), c.want) << (c.headers.empty() ? "" : c.headers[0].second);
    }
}

TEST_F(APIKeysTest, GuardRefusalsAndContext) {
    addUser("admin@example.test", true);
    auto k = CreateAPIKey(pool(), "admin@example.test", "bot");
    ASSERT_TRUE(k.ok());
    const std::string session = signIn("admin@example.test");
    constexpr std::string_view kRequired =
        R"({"error":"API key required. Use Authorization: Bearer <key> or X-API-Key: <key>"})";
    constexpr std::string_view kInvalid = R"({"error":"Invalid or revoked API key"})";
    ASSERT_EQ(kRequired.size(), 81u);
    ASSERT_EQ(kInvalid.size(), 38u);

    // A signed-in session comes with this request and it is still refused, so a session cannot
    // replace a key. HX-Request is set to show that no HX-Redirect follows from it.
    auto missing = run(guarded, request("POST", "/api/chat/bot/send", session, {{"HX-Request", "true"}}));
    EXPECT_EQ(missing.status(), 401);
    EXPECT_EQ(missing.body(), kRequired);
    EXPECT_EQ(missing.header().get("Content-Type"), "application/json");
    EXPECT_FALSE(missing.header().has("Set-Cookie"));
    EXPECT_FALSE(missing.header().has("HX-Redirect"));

    auto madeUp = run(guarded, request("GET", "/x", {}, {{"X-API-Key", "qvl_" + std::string(64, 'a')}}));
    EXPECT_EQ(madeUp.status(), 401);
    EXPECT_EQ(madeUp.body(), kInvalid);

    // The key alone names the user: neither the email in the query nor the unusable session
    // changes the result. The owner is an administrator, yet the body says "user", so a key does
    // not carry that right.
    auto ok = run(guarded, request("GET", "/x?email=other@example.test", "garbage",
                                   {{"Authorization", "Bearer " + k->key + "  "}}));
    EXPECT_EQ(ok.status(), 200);
    EXPECT_EQ(ok.body(), "admin@example.test|admin@example.test|user|own");
    EXPECT_FALSE(ok.header().has("Set-Cookie"));

    ASSERT_TRUE(RevokeAPIKey(pool(), "admin@example.test", k->record.ID).ok());
    auto revoked = run(guarded, request("GET", "/x", {}, {{"X-API-Key", k->key}}));
    EXPECT_EQ(revoked.status(), 401);
    EXPECT_EQ(revoked.body(), kInvalid);
}

TEST_F(APIKeysTest, GuardFailsClosedWhenTheStoreFails) {
    auto k = CreateAPIKey(pool(), "a@example.test", "bot");
    ASSERT_TRUE(k.ok());
    // Closing the pool makes the lookup fail although the key is valid. The answer must then be
    // 503 and not 401, since nothing was learnt about the key, and the handler must stay uncalled.
    pool().close();
    bool called = false;
    auto h = APIKeyAuth(handle(), [&](http::Request&, http::ResponseWriter&) { called = true; });
    auto w = run(h, request("GET", "/x", {}, {{"X-API-Key", k->key}}));
    EXPECT_EQ(w.status(), 503);
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace qv::auth::api_keys_test
