// One IMAP client connection (RFC 3501) on libetpan.
//
// connect() opens TCP with a deadline, runs TLS (implicit, or STARTTLS after the greeting),
// and verifies the server's certificate chain and name with OpenSSL before anything else is
// sent: libetpan itself checks no certificate. Only then may login() send credentials.
//
// Errors are short texts without credentials: a LOGIN refusal carries the server's reply with
// any echo of the password cut out. Nothing is logged here.
//
// Mailbox commands (LIST, STATUS, SELECT/EXAMINE, FETCH, SEARCH) need a logged-in session.
// Their errors are the bare cause, the server's reply ("Mailbox doesn't exist: Foo") or the
// transport failure; callers add their context ("select INBOX: ..."). Every read and write
// waits at most Options::commandTimeout for the server; a time-out or lost connection closes
// the session (connected() turns false), since the protocol state is then unknown.
//
// A Session is used by one thread at a time; separate sessions are independent. Destroying a
// session closes the connection without LOGOUT.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap/types.hpp"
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
    size_t fetchBatch = 200;                          // messages per FETCH command (0: 200)
};

// Where an error arose, for callers that answer differently (sign-in: outage vs refusal).
// Timeout: a command got no answer within commandTimeout. Command: the server refused a
// command (NO/BAD).
enum class Failure { None, Connect, TLS, Greeting, Login, Protocol, Timeout, Command };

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

    // LIST "" pattern. Each answer goes to `each`, in the server's order, once the reply is
    // read (libetpan parses LIST replies whole; mailbox lists are small).
    using MailboxHandler = std::function<void(MailboxInfo&&)>;
    Status list(const MailboxHandler& each, std::string_view pattern = "*");
    Result<std::vector<MailboxInfo>> listAll(std::string_view pattern = "*");
    // STATUS (MESSAGES UIDNEXT UIDVALIDITY UNSEEN). Does not change the selection.
    Result<MailboxStatus> status(std::string_view mailbox);
    // SELECT (read-write) or EXAMINE (read-only).
    Result<SelectedMailbox> select(std::string_view mailbox);
    Result<SelectedMailbox> examine(std::string_view mailbox);
    // CLOSE: ends the selection (removes \Deleted messages only when selected read-write).
    Status closeMailbox();
    Status createMailbox(std::string_view mailbox);

    // FETCH on the selected mailbox, streamed: the messages are fetched in batches of
    // Options::fetchBatch (a tenth of that with FetchBody), each batch handed to `each` one
    // message at a time in ascending order and freed before the next is asked for, so a large
    // mailbox never sits whole in memory. (libetpan 1.9.4 keeps a whole FETCH reply until
    // its tagged end and never calls its per-message handler, hence the batches.)
    // items: FetchItem bits; UID is always asked. `each` must not use this session. A
    // failure ends the fetch; the messages of earlier batches have been delivered.
    using MessageHandler = std::function<void(FetchedMessage&&)>;
    // UID SEARCH for the range, then UID FETCH of those UIDs. Messages outside the range are
    // never delivered ("n:*" also names the last message when every UID is below n).
    Status uidFetch(Range uids, unsigned items, const MessageHandler& each);
    Status uidFetch(const std::vector<uint32_t>& uids, unsigned items, const MessageHandler& each);
    // FETCH by sequence numbers (1:* is every message the selection reported).
    Status fetch(Range seqs, unsigned items, const MessageHandler& each);
    // UID SEARCH UID first:last, ascending, limited to the range (see uidFetch).
    Result<std::vector<uint32_t>> uidSearch(Range uids);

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
