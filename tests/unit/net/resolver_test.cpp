/*
 * Runs lookups through the resolver that newCaresResolver makes and checks what its callback
 * receives: addresses, or an error that names the host. resolveNow turns the callback into a
 * blocking call for the first two tests. The last one keeps the promise itself, because it has to
 * drop the resolver while the lookup is still out.
 */
#include "net/resolver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace qv::net::resolver_test {
namespace {

using namespace std::chrono_literals;

Result<Addresses> resolveNow(Resolver& r, const std::string& host, std::chrono::milliseconds deadline) {
    std::promise<Result<Addresses>> p;
    // The callback writes to a local promise by reference, which holds because get() below does
    // not return before the callback has set the value.
    r.resolve(host, deadline, [&](Result<Addresses> a) { p.set_value(std::move(a)); });
    return p.get_future().get();
}

TEST(CaresResolver, AnswersFromTheHostsFileAndLiteralsAsTheyAre) {
    auto r = newCaresResolver();
    auto local = resolveNow(*r, "localhost", kResolveDeadline);
    ASSERT_TRUE(local.ok()) << local.error().what();
    // Either family will do, since a hosts file may list localhost under just one.
    EXPECT_TRUE(std::find(local->begin(), local->end(), "127.0.0.1") != local->end() ||
                std::find(local->begin(), local->end(), "::1") != local->end());
    auto v4 = resolveNow(*r, "192.0.2.7", kResolveDeadline);
    ASSERT_TRUE(v4.ok());
    EXPECT_EQ(*v4, Addresses{"192.0.2.7"});
    auto v6 = resolveNow(*r, "2001:db8::1", kResolveDeadline);
    ASSERT_TRUE(v6.ok());
    EXPECT_EQ(*v6, Addresses{"2001:db8::1"});
}

TEST(CaresResolver, ANameThatDoesNotAnswerFailsByTheDeadline) {
    auto r = newCaresResolver();
    const auto t0 = std::chrono::steady_clock::now();
    auto res = resolveNow(*r, "no-such-host.invalid", 400ms);
    EXPECT_FALSE(res.ok());
    EXPECT_EQ(res.error().what().rfind("resolve no-such-host.invalid: ", 0), 0u) << res.error().what();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(CaresResolver, LookupsStillOutAreAnsweredWhenItGoes) {
    auto r = newCaresResolver();
    std::promise<Result<Addresses>> p;
    r->resolve("slow-host.invalid", 10s, [&](Result<Addresses> a) { p.set_value(std::move(a)); });
    r.reset();
    auto fut = p.get_future();
    ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(fut.get().ok());
}

}  // namespace
}  // namespace qv::net::resolver_test
