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
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/imap/types.hpp"
#include "util/result.hpp"

namespace qv::mail::imap {

class IdleSignal;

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
    // Stops the connection from another thread: once fired, every wait of it (connect, TLS
    // handshake, each read and write) ends at once and the session closes with Failure::Stopped,
    // instead of sitting out its time-out. Null: only the time-outs end a wait.
    std::shared_ptr<const IdleSignal> cancel;
};

// Where an error arose, for callers that answer differently (sign-in: outage vs refusal).
// Timeout: a command got no answer within commandTimeout. Command: the server refused a
// command (NO/BAD). Stopped: Options::cancel fired while the session waited ("stopped").
enum class Failure { None, Connect, TLS, Greeting, Login, Protocol, Timeout, Command, Stopped };

class Session {
public:
    explicit Session(Options opts);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // TCP, TLS per options with the peer verified, the greeting, the capabilities.
    // Errors: "dial tcp <host:port>: ...", "tls: ...", "greeting: ...".
    Status connect();
    // LOGIN with the user name and password as IMAP strings. A failure is an error whose text
    // is the reason, lastFailure() Login. Of kind LoginRefused only when the server refused the
    // credentials: a tagged NO (not one coded [UNAVAILABLE] and the like), or credentials that
    // cannot be sent as IMAP strings. LOGINDISABLED (no LOGIN without TLS on this connection) is
    // of kind LoginDisabled: a setting, neither a wrong password nor an outage. A BYE, a BAD, an unreadable or lost
    // reply has no kind and closes the connection (login_refusal.hpp).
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
    // The mailbox the last SELECT or EXAMINE opened, as that reply described it, while no
    // CLOSE, UNSELECT, failed selection or lost connection has ended it; null otherwise. Its
    // counts are the reply's, not the mailbox's now.
    const SelectedMailbox* selection() const;
    // CLOSE: ends the selection (removes \Deleted messages only when selected read-write).
    Status closeMailbox();
    Status createMailbox(std::string_view mailbox);
    // NOOP: proves the connection still answers and lets the server report mailbox changes
    // (new EXISTS counts) of the selected mailbox.
    Status noop();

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
    // Called from `each`: the running fetch asks for no further batch and returns once the
    // current one is handed over (the ones it skipped are simply not delivered).
    void stopFetching();
    // One message's whole source (BODY.PEEK[]), asked for in pieces of `piece` bytes
    // (BODY.PEEK[]<offset.piece>) so that neither libetpan's buffers nor its parsed answer ever
    // hold more than one piece: a very large message costs its own size once, not four times.
    // Empty when the UID is not (or no longer) in the selected mailbox.
    static constexpr size_t kSourcePiece = 1u << 20;
    Result<std::string> uidFetchSource(uint32_t uid, size_t piece = kSourcePiece);
    // UID SEARCH UID first:last, ascending, limited to the range (see uidFetch).
    Result<std::vector<uint32_t>> uidSearch(Range uids);

    // ---- Write commands (session_write.cpp) ----
    // UID lists are sorted, de-duplicated and written as ranges ("4:9,12"); a list whose set
    // would be longer than kMaxUIDSetText bytes goes out as several commands, so every line
    // stays within what servers accept. A UID of 0 is refused before anything is sent. A
    // command over several chunks stops at the first failure; earlier chunks stay applied.
    // Errors are the bare cause, as for the mailbox commands above.
    enum class FlagMode { Add, Remove, Replace };  // +FLAGS.SILENT, -FLAGS.SILENT, FLAGS.SILENT
    Status uidCopy(const std::vector<uint32_t>& uids, std::string_view dest);
    // UID MOVE (RFC 6851) when the server offers MOVE; otherwise, per chunk, UID COPY, UID STORE
    // +FLAGS.SILENT (\Deleted) and UID EXPUNGE of exactly those UIDs (UIDPLUS). A server with
    // neither extension is refused before anything changes: a bare EXPUNGE would also remove
    // messages that other clients flagged \Deleted.
    // `moved`, when given, gains the (source, destination) UID pairs of the server's COPYUID
    // answers (UIDPLUS); a server that does not answer with them leaves it as it was.
    Status uidMove(const std::vector<uint32_t>& uids, std::string_view dest, std::vector<MovedUID>* moved = nullptr);
    // Flags in their IMAP spelling ("\Seen", "$Junk"); system flags and atoms only.
    Status uidStore(const std::vector<uint32_t>& uids, FlagMode mode, const std::vector<std::string>& flags);
    // The same without .SILENT: the server's untagged FETCH answers, each message the command
    // touched with its UID and its flags after the change (only those of `uids`; a reply without
    // a UID is left out). A UID missing from them is gone, or one the server chose not to report.
    Result<std::vector<FetchedMessage>> uidStoreReporting(const std::vector<uint32_t>& uids, FlagMode mode,
                                                          const std::vector<std::string>& flags);
    // UID EXPUNGE (UIDPLUS): removes only these UIDs' \Deleted messages. Refused without UIDPLUS.
    Status uidExpunge(const std::vector<uint32_t>& uids);
    // Bare EXPUNGE: removes every \Deleted message of the mailbox, other clients' included.
    // Only for emptying a whole mailbox on a server without UIDPLUS.
    Status expunge();
    // Ends the selection without expunging anything: UNSELECT (RFC 3691) when offered;
    // otherwise nothing is sent, since the next SELECT, EXAMINE or LOGOUT deselects without
    // expunging (RFC 3501 6.4.2). Never CLOSE, which expunges every \Deleted message.
    Status unselect();
    // APPEND with the flags and internal date (zero time: the server's clock).
    Status append(std::string_view mailbox, const std::vector<std::string>& flags, Time internalDate,
                  std::string_view message);
    Status deleteMailbox(std::string_view mailbox);
    // Those of `uids` the selected mailbox still holds, in the order given (UID SEARCH UID set).
    Result<std::vector<uint32_t>> uidSearchSet(const std::vector<uint32_t>& uids);
    // UID SEARCH with every HEADER criterion (name, value: case-insensitive substring), ascending.
    Result<std::vector<uint32_t>> uidSearchHeaders(const std::vector<std::pair<std::string, std::string>>& criteria);
    // ---- end of write commands ----

    bool connected() const;
    bool authenticated() const;
    bool encrypted() const;
    // A capability the server announced (case-insensitive), as last seen.
    bool hasCapability(std::string_view name) const;
    Failure lastFailure() const;
    const Options& options() const;

    friend struct IdleAccess;  // IDLE (session_idle.cpp)

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- Write commands: UID set chunks (session_write.cpp) ----
// Longest UID set text a write command sends in one line.
inline constexpr size_t kMaxUIDSetText = 4000;
// The UIDs sorted, de-duplicated, runs joined into ranges and cut into chunks whose set text
// ("1:3,7") is at most maxText bytes. UID 0 is dropped; callers that must refuse it check first.
std::vector<std::vector<Range>> uidSetChunks(std::vector<uint32_t> uids, size_t maxText = kMaxUIDSetText);
std::string uidSetText(const std::vector<Range>& chunk);

}  // namespace qv::mail::imap

// ---- IDLE (session_idle.cpp) -----------------------------------------------------------
namespace qv::mail::imap {

// A one-shot, thread-safe signal that another thread fires to end a wait, an IDLE command or,
// as Options::cancel, every wait of a connection (an eventfd the waiting thread polls beside
// the connection, so DONE is always written by the thread that owns the session). Firing twice
// does nothing more.
class IdleSignal {
public:
    IdleSignal();
    // A signal that also fires by itself `after` from now (a deadline for a whole exchange):
    // a timer the waits poll as they poll any signal, so no thread watches the clock.
    explicit IdleSignal(std::chrono::milliseconds after);
    ~IdleSignal();
    IdleSignal(const IdleSignal&) = delete;
    IdleSignal& operator=(const IdleSignal&) = delete;

    void fire();
    bool fired() const;
    // Waits until fired or `d` has passed; true when fired.
    bool waitFor(std::chrono::milliseconds d) const;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool timer_ = false;  // a timerfd (the deadline form), else an eventfd
};

// One unsolicited mailbox update seen while idling.
struct MailboxUpdate {
    enum class Kind { Exists, Expunge, Fetch, Vanished };
    Kind kind = Kind::Exists;
    uint32_t number = 0;  // message count or sequence number; 0 for VANISHED
};

// The updates of one connection, at most kCapacity; further ones are counted and dropped
// (a wake only needs to know that something changed). Thread-safe.
class UpdateQueue {
public:
    static constexpr size_t kCapacity = 64;
    void push(const MailboxUpdate& u);
    std::vector<MailboxUpdate> take();
    bool empty() const;
    void clear();
    uint64_t dropped() const;

private:
    mutable std::mutex mu_;  // guards items_ and dropped_
    std::vector<MailboxUpdate> items_;
    uint64_t dropped_ = 0;
};

struct IdleOptions {
    // The IDLE command is ended and issued again after this long, so the server never drops
    // the idle connection (RFC 2177 asks for less than 30 minutes).
    std::chrono::milliseconds renew{29 * 60 * 1000};
    // Without the IDLE capability the session polls with NOOP at this interval instead.
    std::chrono::milliseconds pollInterval{60 * 1000};
};

enum class IdleEnd { Stopped, Update };

// IDLE on the selected mailbox until a mailbox update arrives (EXISTS, EXPUNGE, FETCH,
// VANISHED: queued in `updates`, then DONE, result Update) or `stop` fires (DONE, result
// Stopped). Status texts ("* OK Still here") wake nothing. Renewed every opts.renew. A server
// without IDLE is polled with NOOP. On error (BYE, lost connection, a refused DONE) the
// session is closed. Runs on the thread that owns the session.
Result<IdleEnd> idle(Session& s, const IdleSignal& stop, UpdateQueue& updates, const IdleOptions& opts = {});

}  // namespace qv::mail::imap
