// The webhook address guard: only https addresses whose host resolves to public addresses
// only. Refusals carry ErrorKind::AddressRefused and the texts shown to administrators and
// agents ("webhook_url must use https (got \"http\")", "webhook_url host \"h\" resolves to
// non-public address 10.0.0.1", ...).
//
// Resolution happens once: deliveries hand webhookAddressCheck and guardedResolver to the
// outbound client, which dials exactly the addresses judged here (no second lookup a
// rebinding name server could answer differently).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "net/client.hpp"
#include "net/resolver.hpp"
#include "util/result.hpp"

namespace qv::chat::bots {

struct WebhookTarget {
    std::string url;   // trimmed
    std::string host;  // without brackets or port
};

// Steps without the network: trimmed, parsed, https, a host.
Result<WebhookTarget> parseWebhookURL(std::string_view raw);

// Loopback, private, unspecified, link-local, multicast, shared (100.64/10), 0/8,
// 192.0.0/24, 198.18/15, 240/4, fec0::/10; IPv4-mapped, NAT64 (64:ff9b::/96) and 6to4
// (2002::/16) addresses judged by the IPv4 address they carry. Unparsable text is blocked.
bool isBlockedWebhookIP(std::string_view address);

// The first blocked address refuses the host; an empty list refuses it too.
Status judgeWebhookAddresses(const std::string& host, const net::Addresses& addresses);

// A resolver whose failures read as the guard's ("webhook_url host \"h\" does not resolve: …").
std::shared_ptr<net::Resolver> guardedResolver(std::shared_ptr<net::Resolver> inner);

// The whole guard, resolving once (blocks the caller up to `deadline`).
Status ValidateWebhookURL(std::string_view raw, net::Resolver& resolver,
                          std::chrono::milliseconds deadline = net::kResolveDeadline);

// The address for log lines: no user info, no query, no fragment.
std::string redactWebhookURL(std::string_view url);

}  // namespace qv::chat::bots
