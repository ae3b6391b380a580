// One IMAP client connection (RFC 3501) on libetpan.
//
// connect() opens TCP with a deadline, runs TLS (implicit, or STARTTLS after the greeting),
// and verifies the server's certificate chain and name with OpenSSL before anything else is
// sent: libetpan itself checks no certificate. Only then may login() send credentials.
//
// Errors are short texts without credentials: a LOGIN refusal carries the server's reply with
// any echo of the password cut out. Nothing is logged here.
//
// A Session is used by one thread at a time; separate sessions are independent. Destroying a
// session closes the connection without LOGOUT.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::mail::imap {

enum class Security {
    ImplicitTLS,        // TLS from the first byte (port 993)
    StartTLS,           // plain connect, then STARTTLS; fails when the server does not offer it
    StartTLSIfOffered,  // STARTTLS when the server offers it, else plain text
    None,               // plain text throughout
};

struct Options {
    std::string host;
    int port = 993;
    Security security = Security::ImplicitTLS;
    // The name the certificate must carry (and the SNI name); empty: host. IP literals are
    // matched against the certificate's IP addresses.
    std::string serverName;
    // PEM file of CAs trusted in addition to the system's roots (a private CA, tests).
    std::string extraCAFile;
    std::chrono::milliseconds connectTimeout{15000};  // TCP connect and TLS handshake
    std::chrono::milliseconds commandTimeout{30000};  // each read or write of a command
};

// Where an error arose, for callers that answer differently (sign-in: outage vs refusal).
enum class Failure { None, Connect, TLS, Greeting, Login, Protocol };

class Session {
public:
    explicit Session(Options opts);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // TCP, TLS per options with the peer verified, the greeting, the capabilities.
    // Errors: "dial tcp <host:port>: ...", "tls: ...", "greeting: ...".
    Status connect();
    // LOGIN with the user name and password as IMAP strings. Refused (NO/BAD, LOGINDISABLED,
    // connection closed, or credentials that cannot be sent as IMAP strings): an error whose
    // text is the reason, lastFailure() Login.
    Status login(std::string_view user, std::string_view password);
    // LOGOUT, then close. Safe to call in any state.
    Status logout();
    void close();

    bool connected() const;
    bool authenticated() const;
    bool encrypted() const;
    // A capability the server announced (case-insensitive), as last seen.
    bool hasCapability(std::string_view name) const;
    Failure lastFailure() const;
    const Options& options() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::mail::imap
