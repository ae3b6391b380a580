// The session's state, shared by the files that implement its commands (session.cpp,
// and the write and IDLE commands beside it). Not for use outside mail/imap.
#pragma once

#include <libetpan/libetpan.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap/poll_stream.hpp"
#include "mail/imap/session.hpp"
#include "mail/imap/tls_verify.hpp"
#include "mail/imap/utf7.hpp"
#include "util/text.hpp"

namespace qv::mail::imap {

namespace detail {

inline time_t imapSeconds(std::chrono::milliseconds d) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(999)).count();
    return static_cast<time_t>(s < 1 ? 1 : s);
}

// OpenSSL writes to the socket with plain write(): a peer that hung up must give EPIPE, not kill
// the process.
inline void imapIgnoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

inline const char* imapDescribe(int code) {
    switch (code) {
        case MAILIMAP_ERROR_STREAM:
            return "connection closed or timed out";
        case MAILIMAP_ERROR_PARSE:
            return "unreadable server reply";
        case MAILIMAP_ERROR_CONNECTION_REFUSED:
            return "connection refused";
        case MAILIMAP_ERROR_DONT_ACCEPT_CONNECTION:
            return "server refused the connection";
        case MAILIMAP_ERROR_MEMORY:
            return "out of memory";
        case MAILIMAP_ERROR_SSL:
            return "TLS failure";
        case MAILIMAP_ERROR_STARTTLS:
            return "STARTTLS refused";
        case MAILIMAP_ERROR_BAD_STATE:
            return "command not allowed in this state";
        case MAILIMAP_ERROR_PROTOCOL:
            return "protocol error";
        default:
            return "IMAP error";
    }
}

inline bool imapHasControlBytes(std::string_view s) {
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return true;
    return false;
}

// The server's reply, with any copy of the password removed.
inline std::string imapScrub(std::string reply, std::string_view password) {
    if (password.empty()) return reply;
    for (size_t at = reply.find(password); at != std::string::npos; at = reply.find(password, at))
        reply.replace(at, password.size(), "***");
    return reply;
}

// A mailbox name for the wire: modified UTF-7, and never a line break that would end the
// command early.
inline Result<std::string> imapWireName(std::string_view mailbox) {
    if (mailbox.empty()) return Error("empty mailbox name");
    if (imapHasControlBytes(mailbox)) return Error("mailbox name holds line breaks or NUL bytes");
    return encodeMailboxName(mailbox);
}

inline mailimap_set* imapRangeSet(Range r) { return mailimap_set_new_interval(r.first, r.last); }

}  // namespace detail

using namespace detail;

struct Session::Impl {
    Options opts;
    std::string name;  // certificate / SNI name
    mailimap* s = nullptr;
    bool tls = false;
    bool authed = false;
    bool fetchStopped = false;  // set by stopFetching() during a fetch, cleared when one starts
    Failure failure = Failure::None;
    // What the last SELECT or EXAMINE opened, until something ends that selection.
    std::optional<SelectedMailbox> selected;

    Status fail(Failure f, std::string msg) { return fail(f, Error(std::move(msg))); }
    // Keeps the error's kind (a refused certificate).
    Status fail(Failure f, Error e) {
        failure = f;
        return e;
    }

    void close() {
        if (s) mailimap_free(s);  // closes the stream and its socket
        s = nullptr;
        tls = false;
        authed = false;
        selected.reset();
    }

    // The descriptor the streams watch for Options::cancel; -1 without one.
    int cancelFd() const { return opts.cancel ? opts.cancel->fd() : -1; }
    bool stopped() const { return opts.cancel && opts.cancel->fired(); }

    // Ready for a mailbox command; the caller's context is not added here.
    Status ready() {
        if (!s) return fail(Failure::Protocol, "not connected");
        if (!authed) return fail(Failure::Protocol, "not logged in");
        return Status::Ok();
    }

    // A failed command as the bare cause. A dead or timed-out stream leaves the protocol state
    // unknown, so the connection is dropped.
    Error commandError(int r, std::chrono::steady_clock::time_point started) {
        if (r == MAILIMAP_ERROR_STREAM) {
            if (stopped()) {
                close();
                failure = Failure::Stopped;
                return Error("stopped");
            }
            const bool timedOut = std::chrono::steady_clock::now() - started >= opts.commandTimeout;
            close();
            if (timedOut) {
                failure = Failure::Timeout;
                return Error("i/o timeout: no answer from the server within " +
                             text::formatDuration(opts.commandTimeout));
            }
            failure = Failure::Protocol;
            return Error("connection closed");
        }
        if (r == MAILIMAP_ERROR_PARSE) {
            close();
            failure = Failure::Protocol;
            return Error(imapDescribe(r));
        }
        // Only a tagged NO/BAD leaves a reply of this command in imap_response.
        if (r >= MAILIMAP_ERROR_APPEND && r <= MAILIMAP_ERROR_UNSUBSCRIBE) {
            failure = Failure::Command;
            if (s && s->imap_response && *s->imap_response) return Error(s->imap_response);
            return Error("refused by the server");
        }
        failure = Failure::Protocol;
        if (r == MAILIMAP_ERROR_BAD_STATE) return Error("no mailbox selected or not logged in");
        return Error(imapDescribe(r));
    }

    Result<SelectedMailbox> open(std::string_view mailbox, bool readOnly);
    size_t batchSize(unsigned items) const;
    Status fetchBatch(bool byUID, mailimap_set* set, unsigned items, Range keep, const Session::MessageHandler& each);
    // One FETCH of `type` over `set` (both freed here), the answers in ascending order.
    Status fetchTyped(bool byUID, mailimap_set* set, mailimap_fetch_type* type, Range keep,
                      const Session::MessageHandler& each);
    Status fetchUIDs(const std::vector<uint32_t>& sorted, unsigned items, const Session::MessageHandler& each);

    Status verify(mailstream* stream) {
        Status st = verifyPeerChain(peerChain(stream), name, opts.extraCAFile);
        if (!st) return fail(Failure::TLS, st.error());
        return Status::Ok();
    }

    Status refreshCapabilities() {
        struct mailimap_capability_data* caps = nullptr;
        int r = mailimap_capability(s, &caps);
        if (caps) mailimap_capability_data_free(caps);
        if (r != MAILIMAP_NO_ERROR) return fail(Failure::Protocol, std::string("capability: ") + imapDescribe(r));
        return Status::Ok();
    }

    bool has(std::string_view cap) const {
        if (!s || !s->imap_connection_info || !s->imap_connection_info->imap_capability) return false;
        clist* list = s->imap_connection_info->imap_capability->cap_list;
        for (clistiter* it = clist_begin(list); it; it = clist_next(it)) {
            auto* c = static_cast<struct mailimap_capability*>(clist_content(it));
            if (c->cap_type == MAILIMAP_CAPABILITY_NAME && c->cap_data.cap_name &&
                text::equalFoldASCII(c->cap_data.cap_name, cap))
                return true;
            if (c->cap_type == MAILIMAP_CAPABILITY_AUTH_TYPE && c->cap_data.cap_auth_type &&
                text::startsWith(text::toUpperASCII(cap), "AUTH=") &&
                text::equalFoldASCII(c->cap_data.cap_auth_type, cap.substr(5)))
                return true;
        }
        return false;
    }
};

}  // namespace qv::mail::imap
