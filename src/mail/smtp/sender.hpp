// Sender: submits one outgoing message to the configured SMTP relay and hands back the exact
// bytes of the text it built, for the caller's sent copy.
//
// One connection per call, closed after the relay answered the end of the data (no QUIT), on
// every path. The relay settings are read from the configuration at each call. TLS peers are
// verified (chain and host name) before AUTH. Thread-safe: the Sender holds no mutable state.
//
// Errors: "smtp connect failed: …" (dial, TLS, greeting, EHLO, STARTTLS, including
// "smtp: server doesn't support STARTTLS"), "smtp auth failed: …", "smtp MAIL FROM failed: …",
// "smtp RCPT TO <addr> failed: …", "smtp DATA failed: …", "smtp write failed: …"; a relay's
// refusal reads "<code> <text>". A build failure of the message comes back unchanged. The
// connect failures are of kind Unreachable (NameNotFound for a name that does not resolve,
// CertificateRefused for a refused certificate): the relay was never asked.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "mail/outbox/message.hpp"
#include "util/result.hpp"

namespace qv::config {
class Config;
}

namespace qv::mail::smtp {

struct SenderOptions {
    // The name the relay's certificate must carry; empty: the configured SMTP host.
    std::string serverName;
    // PEM file of CAs trusted in addition to the system's roots (a private CA, tests).
    std::string extraCAFile;
    // The port on which TLS starts with the first byte (with SMTPTLS set); tests move it.
    int implicitTLSPort = 465;
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds commandTimeout{std::chrono::seconds(300)};
    std::chrono::milliseconds dataTimeout{std::chrono::seconds(720)};  // the reply to the end of data
    outbox::BuildEnv build;
};

class Sender {
public:
    explicit Sender(std::shared_ptr<const config::Config> cfg, SenderOptions opts = {});

    // The message text exactly as built (before dot-stuffing), once the relay accepted it for
    // every envelope recipient: To, then Cc, then Bcc, each in order.
    Result<std::string> SendGetRaw(const outbox::OutgoingMessage& msg) const;

private:
    std::shared_ptr<const config::Config> cfg_;
    SenderOptions opts_;
};

std::shared_ptr<Sender> NewSender(std::shared_ptr<const config::Config> cfg);

}  // namespace qv::mail::smtp
