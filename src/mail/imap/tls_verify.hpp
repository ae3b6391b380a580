// The certificate check libetpan leaves out: the peer's chain against the system roots (and an
// optional extra CA file), for TLS server use, naming the expected host or IP address.
#pragma once

#include <string>
#include <vector>

#include "util/result.hpp"

struct stack_st_X509;

namespace qv::mail::imap {

// derChain: the peer's certificates, leaf first, DER-encoded. Errors begin with "tls: ".
Status verifyPeerChain(const std::vector<std::string>& derChain, const std::string& serverName,
                       const std::string& extraCAFile);
// The same checks on the chain a TLS handshake already decoded (leaf first; null or empty: no
// certificate), so the certificates are not decoded a second time. The chain stays the caller's.
Status verifyPeerChain(stack_st_X509* chain, const std::string& serverName, const std::string& extraCAFile);

// True for an IPv4 or IPv6 literal (brackets allowed), which is matched as an address.
bool isIPLiteral(const std::string& host);

}  // namespace qv::mail::imap
