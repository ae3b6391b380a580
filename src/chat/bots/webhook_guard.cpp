/*
 * Decides whether a webhook address may be called and prepares it for messages and logs.
 * ValidateWebhookURL runs the whole path in order: parseWebhookURL trims, parses and demands https
 * and a host, GuardedResolver turns that host into addresses, and judgeWebhookAddresses refuses it
 * on the first blocked one. The verdict on a single address comes from isBlockedWebhookIP, which
 * parses the text into bytes and compares them with fixed ranges.
 */
#include "chat/bots/webhook_guard.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <future>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "util/text.hpp"

namespace qv::chat::bots {

namespace {

Error refused(std::string text) { return Error(std::move(text), ErrorKind::AddressRefused); }

bool in4(const std::array<uint8_t, 4>& a, uint32_t net, int bits) {
    const uint32_t v = (uint32_t(a[0]) << 24) | (uint32_t(a[1]) << 16) | (uint32_t(a[2]) << 8) | a[3];
    // Shifting a 32-bit value by 32 is undefined, so a zero-length prefix gets its mask of 0 from
    // a separate branch.
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    return (v & mask) == (net & mask);
}

constexpr uint32_t ip4(int a, int b, int c, int d) {
    return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
}

bool blocked4(const std::array<uint8_t, 4>& a) {
    struct Range {
        uint32_t net;
        int bits;
    };
    static constexpr Range kRanges[] = {
        {ip4(0, 0, 0, 0), 8},       // "this network", the unspecified address included
        {ip4(10, 0, 0, 0), 8},      // private
        {ip4(100, 64, 0, 0), 10},   // shared (carrier-grade NAT)
        {ip4(127, 0, 0, 0), 8},     // loopback
        {ip4(169, 254, 0, 0), 16},  // link-local
        {ip4(172, 16, 0, 0), 12},   // private
        {ip4(192, 0, 0, 0), 24},    // protocol assignments
        {ip4(192, 168, 0, 0), 16},  // private
        {ip4(198, 18, 0, 0), 15},   // benchmarking
        {ip4(224, 0, 0, 0), 4},     // multicast
        {ip4(240, 0, 0, 0), 4},     // reserved, broadcast included
    };
    for (const auto& r : kRanges)
        if (in4(a, r.net, r.bits)) return true;
    return false;
}

bool blocked6(const std::array<uint8_t, 16>& a) {
    static constexpr std::array<uint8_t, 16> kZero{};
    // `bytes` must not exceed the length of the list, since that many elements are read from it.
    auto prefix = [&](std::initializer_list<uint8_t> p, size_t bytes) {
        return std::equal(p.begin(), p.begin() + bytes, a.begin());
    };
    auto embedded = [&](size_t at) { return std::array<uint8_t, 4>{a[at], a[at + 1], a[at + 2], a[at + 3]}; };
    if (a == kZero) return true;  // unspecified
    std::array<uint8_t, 16> loop{};
    loop[15] = 1;
    if (a == loop) return true;
    // ::ffff:a.b.c.d and the NAT64 well-known prefix 64:ff9b::/96 carry an IPv4 address.
    if (prefix({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 12)) return blocked4(embedded(12));
    if (prefix({0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 12)) return blocked4(embedded(12));
    if (a[0] == 0x20 && a[1] == 0x02) return blocked4(embedded(2));  // 6to4
    if ((a[0] & 0xfe) == 0xfc) return true;                          // unique local fc00::/7
    // A /10 prefix ends two bits into the second byte, so 0x80 to 0xbf match here and 0xc0 to 0xff
    // match the next test.
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;          // link-local fe80::/10
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return true;          // site-local fec0::/10
    if (a[0] == 0xff) return true;                                   // multicast, every scope
    return false;
}

// The address as the guard names it: IPv4-mapped addresses in dotted form.
std::string displayAddress(std::string_view address) {
    std::array<uint8_t, 16> a6{};
    const std::string s(address);
    // IPv4 text and text that does not parse come back unchanged; only IPv6 input is rewritten,
    // ::ffff:a00:1 as 10.0.0.1.
    if (inet_pton(AF_INET6, s.c_str(), a6.data()) == 1) {
        static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        char buf[INET6_ADDRSTRLEN] = {};
        if (std::memcmp(a6.data(), kMapped, 12) == 0) {
            inet_ntop(AF_INET, a6.data() + 12, buf, sizeof buf);
        } else {
            inet_ntop(AF_INET6, a6.data(), buf, sizeof buf);
        }
        return buf;
    }
    return s;
}

// Rewords failures and turns an empty answer into an error, but does not judge the addresses: the
// caller still has to pass them to judgeWebhookAddresses or isBlockedWebhookIP.
class GuardedResolver final : public net::Resolver {
public:
    explicit GuardedResolver(std::shared_ptr<net::Resolver> inner) : inner_(std::move(inner)) {}
    void resolve(const std::string& host, std::chrono::milliseconds deadline, net::ResolveDone done) override {
        if (net::isIPLiteral(host)) return done(net::Addresses{host});
        // The callback holds its own copies of the host and `done` and no pointer to this object,
        // so it may run after resolve has returned.
        inner_->resolve(host, deadline, [host, done = std::move(done)](Result<net::Addresses> r) {
            if (!r)
                return done(
                    refused("webhook_url host " + text::quote(host) + " does not resolve: " + r.error().message));
            if (r->empty()) return done(refused("webhook_url host " + text::quote(host) + " has no addresses"));
            done(std::move(r));
        });
    }

private:
    std::shared_ptr<net::Resolver> inner_;
};

}  // namespace

// Fails closed: whatever inet_pton accepts neither as IPv4 nor as IPv6, a host name included,
// counts as blocked.
bool isBlockedWebhookIP(std::string_view address) {
    if (address.empty()) return true;
    const std::string s(address);
    std::array<uint8_t, 4> a4{};
    if (inet_pton(AF_INET, s.c_str(), a4.data()) == 1) return blocked4(a4);
    std::array<uint8_t, 16> a6{};
    if (inet_pton(AF_INET6, s.c_str(), a6.data()) == 1) return blocked6(a6);
    return true;
}

Result<WebhookTarget> parseWebhookURL(std::string_view raw) {
    WebhookTarget t;
    t.url = text::trimSpace(raw);
    if (t.url.empty()) return refused("webhook_url required");
    // The parse result is a view into t.url, so that string must stay unchanged until the host has
    // been copied out.
    auto u = boost::urls::parse_uri_reference(t.url);
    if (!u) return refused("invalid webhook_url: " + u.error().message());
    const std::string scheme = text::toLowerASCII(std::string(u->scheme()));
    // A relative reference parses without error and arrives here with an empty scheme, so this
    // test refuses it too.
    if (scheme != "https") return refused("webhook_url must use https (got " + text::quote(scheme) + ")");
    t.host = std::string(u->host_address());
    if (t.host.empty()) return refused("webhook_url host required");
    return t;
}

Status judgeWebhookAddresses(const std::string& host, const net::Addresses& addresses) {
    if (addresses.empty()) return refused("webhook_url host " + text::quote(host) + " has no addresses");
    for (const auto& a : addresses)
        if (isBlockedWebhookIP(a))
            return refused("webhook_url host " + text::quote(host) + " resolves to non-public address " +
                           displayAddress(a));
    return Status::Ok();
}

std::shared_ptr<net::Resolver> guardedResolver(std::shared_ptr<net::Resolver> inner) {
    return std::make_shared<GuardedResolver>(std::move(inner));
}

Status ValidateWebhookURL(std::string_view raw, net::Resolver& resolver, std::chrono::milliseconds deadline) {
    auto target = parseWebhookURL(raw);
    if (!target) return target.error();
    // Shared with the callback so that the promise outlives set_value even when the waiting thread
    // wakes and returns first.
    auto answer = std::make_shared<std::promise<Result<net::Addresses>>>();
    auto got = answer->get_future();
    // The empty deleter lends the caller's resolver without owning it. The wait below ends only
    // when the callback runs, so the resolver must report back on failure as well.
    GuardedResolver guarded(std::shared_ptr<net::Resolver>(&resolver, [](net::Resolver*) {}));
    guarded.resolve(target->host, deadline, [answer](Result<net::Addresses> r) { answer->set_value(std::move(r)); });
    auto addrs = got.get();
    if (!addrs) return addrs.error();
    return judgeWebhookAddresses(target->host, *addrs);
}

// Works on an owning copy because the parsed view cannot be edited. Scheme, host, port and path
// stay; input that does not parse yields a fixed text, so none of it is echoed.
std::string redactWebhookURL(std::string_view url) {
    auto u = boost::urls::parse_uri_reference(url);
    if (!u) return "(unparsable address)";
    boost::urls::url copy(*u);
    copy.remove_userinfo();
    copy.remove_query();
    copy.remove_fragment();
    return std::string(copy.buffer());
}

}  // namespace qv::chat::bots
