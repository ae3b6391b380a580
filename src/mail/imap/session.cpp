#include "mail/imap/session.hpp"

#include <libetpan/libetpan.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <vector>

#include "mail/imap/dial.hpp"
#include "mail/imap/tls_verify.hpp"
#include "util/text.hpp"

namespace qv::mail::imap {

namespace {

time_t imapSeconds(std::chrono::milliseconds d) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(999)).count();
    return static_cast<time_t>(s < 1 ? 1 : s);
}

// libetpan writes with plain write(): a peer that hung up must give EPIPE, not kill the process.
void imapIgnoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

void imapSniCallback(struct mailstream_ssl_context* ctx, void* data) {
    auto* name = static_cast<std::string*>(data);
    if (!name->empty() && !isIPLiteral(*name)) mailstream_ssl_set_server_name(ctx, name->data());
}

std::vector<std::string> imapPeerChain(mailstream* stream) {
    std::vector<std::string> out;
    if (!stream) return out;
    carray* chain = mailstream_get_certificate_chain(stream);
    if (!chain) return out;
    for (unsigned i = 0; i < carray_count(chain); ++i) {
        auto* der = static_cast<MMAPString*>(carray_get(chain, i));
        out.emplace_back(der->str, der->len);
    }
    mailstream_certificate_chain_free(chain);
    return out;
}

const char* imapDescribe(int code) {
    switch (code) {
        case MAILIMAP_ERROR_STREAM: return "connection closed or timed out";
        case MAILIMAP_ERROR_PARSE: return "unreadable server reply";
        case MAILIMAP_ERROR_CONNECTION_REFUSED: return "connection refused";
        case MAILIMAP_ERROR_DONT_ACCEPT_CONNECTION: return "server refused the connection";
        case MAILIMAP_ERROR_MEMORY: return "out of memory";
        case MAILIMAP_ERROR_SSL: return "TLS failure";
        case MAILIMAP_ERROR_STARTTLS: return "STARTTLS refused";
        case MAILIMAP_ERROR_BAD_STATE: return "command not allowed in this state";
        case MAILIMAP_ERROR_PROTOCOL: return "protocol error";
        default: return "IMAP error";
    }
}

bool imapHasControlBytes(std::string_view s) {
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return true;
    return false;
}

// The server's reply, with any copy of the password removed.
std::string imapScrub(std::string reply, std::string_view password) {
    if (password.empty()) return reply;
    for (size_t at = reply.find(password); at != std::string::npos; at = reply.find(password, at))
        reply.replace(at, password.size(), "***");
    return reply;
}

}  // namespace

struct Session::Impl {
    Options opts;
    std::string name;  // certificate / SNI name
    mailimap* s = nullptr;
    bool tls = false;
    bool authed = false;
    Failure failure = Failure::None;

    Status fail(Failure f, std::string msg) {
        failure = f;
        return Error(std::move(msg));
    }

    void close() {
        if (s) mailimap_free(s);  // closes the stream and its socket
        s = nullptr;
        tls = false;
        authed = false;
    }

    Status verify(mailstream* stream) {
        Status st = verifyPeerChain(imapPeerChain(stream), name, opts.extraCAFile);
        if (!st) return fail(Failure::TLS, st.error().message);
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

Session::Session(Options opts) : impl_(std::make_unique<Impl>()) {
    impl_->opts = std::move(opts);
    impl_->name = impl_->opts.serverName.empty() ? impl_->opts.host : impl_->opts.serverName;
}

Session::~Session() { impl_->close(); }

Status Session::connect() {
    Impl& m = *impl_;
    m.close();
    m.failure = Failure::None;
    imapIgnoreSigpipe();

    auto fd = dialTCP(m.opts.host, m.opts.port, m.opts.connectTimeout);
    if (!fd) return m.fail(Failure::Connect, fd.error().message);

    const time_t cmdSecs = imapSeconds(m.opts.commandTimeout);
    mailstream* stream = nullptr;
    if (m.opts.security == Security::ImplicitTLS) {
        stream = mailstream_ssl_open_with_callback_timeout(*fd, imapSeconds(m.opts.connectTimeout), imapSniCallback,
                                                           &m.name);
        if (!stream) {
            ::close(*fd);
            return m.fail(Failure::TLS, "tls: handshake failed");
        }
        if (Status st = m.verify(stream); !st) {
            mailstream_close(stream);
            return st;
        }
        m.tls = true;
        mailstream_low_set_timeout(mailstream_get_low(stream), cmdSecs);
    } else {
        stream = mailstream_socket_open_timeout(*fd, cmdSecs);
        if (!stream) {
            ::close(*fd);
            return m.fail(Failure::Connect, "dial tcp: cannot set up the stream");
        }
    }

    m.s = mailimap_new(0, nullptr);
    if (!m.s) {
        mailstream_close(stream);
        return m.fail(Failure::Connect, "imap: out of memory");
    }
    mailimap_set_timeout(m.s, cmdSecs);
    int r = mailimap_connect(m.s, stream);  // takes the stream, closing it on failure
    if (r != MAILIMAP_NO_ERROR_NON_AUTHENTICATED && r != MAILIMAP_NO_ERROR_AUTHENTICATED) {
        m.close();
        return m.fail(Failure::Greeting, std::string("greeting: ") + imapDescribe(r));
    }
    const bool preauth = r == MAILIMAP_NO_ERROR_AUTHENTICATED;

    if (!m.s->imap_connection_info || !m.s->imap_connection_info->imap_capability) {
        if (Status st = m.refreshCapabilities(); !st) {
            m.close();
            return st;
        }
    }

    const bool wantTLS = m.opts.security == Security::StartTLS ||
                         (m.opts.security == Security::StartTLSIfOffered && m.has("STARTTLS"));
    if (wantTLS) {
        if (preauth) {
            m.close();
            return m.fail(Failure::TLS, "tls: server pre-authenticated the plain connection");
        }
        if (!m.has("STARTTLS")) {
            m.close();
            return m.fail(Failure::TLS, "tls: server does not offer STARTTLS");
        }
        r = mailimap_socket_starttls_with_callback(m.s, imapSniCallback, &m.name);
        if (r != MAILIMAP_NO_ERROR) {
            m.close();
            return m.fail(Failure::TLS, std::string("tls: STARTTLS failed: ") + imapDescribe(r));
        }
        if (Status st = m.verify(m.s->imap_stream); !st) {
            m.close();
            return st;
        }
        m.tls = true;
        mailstream_low_set_timeout(mailstream_get_low(m.s->imap_stream), cmdSecs);
        // Capabilities seen before TLS may have been tampered with (RFC 3501 6.2.1).
        if (Status st = m.refreshCapabilities(); !st) {
            m.close();
            return st;
        }
    }
    m.authed = preauth;
    return Status::Ok();
}

Status Session::login(std::string_view user, std::string_view password) {
    Impl& m = *impl_;
    if (!m.s) return m.fail(Failure::Protocol, "not connected");
    // libetpan quotes '"' and '\' but would send a line break as is: that would end the
    // command early and let the rest run as a command of its own.
    if (imapHasControlBytes(user) || imapHasControlBytes(password))
        return m.fail(Failure::Login, "credentials hold line breaks or NUL bytes");
    if (m.has("LOGINDISABLED")) return m.fail(Failure::Login, "server advertises LOGINDISABLED");

    const std::string u(user), p(password);
    int r = mailimap_login(m.s, u.c_str(), p.c_str());
    if (r == MAILIMAP_NO_ERROR) {
        m.authed = true;
        return Status::Ok();
    }
    std::string reason;
    if (r == MAILIMAP_ERROR_LOGIN) {
        reason = m.s->imap_response ? imapScrub(m.s->imap_response, password) : "";
        if (reason.empty()) reason = "LOGIN refused";
    } else {
        reason = imapDescribe(r);
    }
    if (r == MAILIMAP_ERROR_STREAM) m.close();
    return m.fail(Failure::Login, reason);
}

Status Session::logout() {
    Impl& m = *impl_;
    Status st;
    if (m.s) {
        int r = mailimap_logout(m.s);
        if (r != MAILIMAP_NO_ERROR) st = Error(std::string("logout: ") + imapDescribe(r));
    }
    m.close();
    return st;
}

void Session::close() { impl_->close(); }

bool Session::connected() const { return impl_->s != nullptr; }
bool Session::authenticated() const { return impl_->s != nullptr && impl_->authed; }
bool Session::encrypted() const { return impl_->s != nullptr && impl_->tls; }
bool Session::hasCapability(std::string_view name) const { return impl_->has(name); }
Failure Session::lastFailure() const { return impl_->failure; }
const Options& Session::options() const { return impl_->opts; }

}  // namespace qv::mail::imap
