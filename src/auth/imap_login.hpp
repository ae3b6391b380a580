// The sign-in check: a LOGIN on the configured IMAP server with the given address and
// password, on a connection of its own that ends with the call. There is no password store
// of our own; the mail server decides.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "util/result.hpp"

namespace qv::auth {

struct IMAPCheckOptions {
    std::string extraCAFile;  // trusted besides the system roots (a private CA, tests)
    std::chrono::milliseconds connectTimeout{10000};
    std::chrono::milliseconds commandTimeout{20000};
    // The whole check, greeting and LOGIN included: a server that accepts and then says nothing
    // is an outage once this has passed, so that sign-in answers within it.
    std::chrono::milliseconds deadline{15000};
};

// Error kind of a sign-in check whose server certificate was refused (untrusted, wrong name,
// none presented), so the answer can name the certificate rather than an outage.
inline constexpr ErrorKind kIMAPCertificateRefused = ErrorKind::CertificateRefused;

// Implicit TLS when IMAPTLS is set, with the certificate verified before LOGIN; otherwise
// plain text, as every other connection of the account (mail::imap::serverOptions). Errors:
// "imap connect failed: <cause>" (TCP, TLS, certificate — kind kIMAPCertificateRefused —,
// greeting; kind NameNotFound when the host name does not resolve; "... timed out after 15s"
// past the deadline) or "imap login failed: <reason>" (of kind LoginRefused when the server
// refused the credentials, see mail/imap/login_refusal.hpp; LoginDisabled when it takes no LOGIN
// on this connection; no kind for a BYE, BAD, unreadable or lost answer). LOGOUT is sent either
// way. Never carries the password.
Status AuthenticateWithIMAP(std::string_view email, std::string_view password, const config::Config& cfg,
                            const IMAPCheckOptions& opts = {});

// Whether an error of AuthenticateWithIMAP means "wrong credentials" rather than an outage:
// its kind is ErrorKind::LoginRefused (the server refused the credentials).
bool IsAuthError(const Error* err);

}  // namespace qv::auth
