/*
 * Builds a throwaway certificate authority and a leaf certificate signed by it, listens on
 * loopback, and answers HTTP/2 requests through nghttp2 over blocking OpenSSL connections. The
 * constructor starts acceptLoop(), which gives each connection a thread running serve(). There the
 * bytes read feed nghttp2, whose callbacks assemble a request per stream, pass it to handle() when
 * the stream ends, and queue the reply for the next send. Stream state belongs to the connection's
 * thread, while mu_ guards what the threads share beyond the atomic counters.
 */
#include "support/h2_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <map>
#include <stdexcept>

namespace qv::testing {

std::string H2Request::header(const std::string& name) const {
    for (auto& [k, v] : headers)
        if (k == name) return v;
    return {};
}

namespace {

EVP_PKEY* newKey() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

// The context gives OpenSSL both certificates, since values such as "hash" and "keyid:always" are
// computed from the subject's key or the issuer's extensions. The subject's public key must
// therefore be set already, and X509_sign must come after the last call, as the signature covers
// the extensions.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (!ext) throw std::runtime_error("certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller must extend, sign and free. A null issuer makes
// it self-issued: its own subject name is used as the issuer.
X509* newCert(EVP_PKEY* key, const char* cn, X509* issuer, long serial) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    return x;
}

// nghttp2 returns 1 only when it selects h2. A client list with just http/1.1 returns 0, and the
// handshake fails instead of falling back.
int selectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
    if (nghttp2_select_next_protocol(const_cast<unsigned char**>(out), outlen, in, inlen) != 1)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// Lives on serve()'s stack and is handed to nghttp2 as user data, so the callbacks reach it
// without a lock: they all run on that connection's thread. Each Stream is held by pointer because
// its address is given to nghttp2 as the source of the reply body and must not move.
struct H2TestServer::Conn {
    struct Stream {
        H2Request req;
        std::string reply;
        size_t sent = 0;
    };
    H2TestServer* server;
    SSL* ssl;
    int index;
    std::map<int32_t, std::unique_ptr<Stream>> streams;
    int resets = 0;
};

namespace {

ssize_t sendCb(nghttp2_session*, const uint8_t* data, size_t len, int, void* user) {
    auto* c = static_cast<H2TestServer::Conn*>(user);
    size_t done = 0;
    while (done < len) {
        int n = SSL_write(c->ssl, data + done, static_cast<int>(len - done));
        if (n <= 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(len);
}

// Hands out the body in slices from `sent` on. With 40000 bytes and a len of 16384, the calls give
// 16384, 16384 and 7232, the last with EOF; an empty body gives 0 with EOF at once, which still
// ends the stream.
ssize_t readReply(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source* src,
                  void*) {
    auto* s = static_cast<H2TestServer::Conn::Stream*>(src->ptr);
    size_t n = std::min(len, s->reply.size() - s->sent);
    std::memcpy(buf, s->reply.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->reply.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

}  // namespace

H2TestServer::H2TestServer(H2Handler handler, std::vector<std::string> names) : handler_(std::move(handler)) {
    // A client that hangs up mid-handshake must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    EVP_PKEY* caKey = newKey();
    X509* ca = newCert(caKey, "Quorvane Outbound Test CA", nullptr, 1);
    addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The CA's key identifier must exist before the leaf is extended, because "keyid:always"
    // copies it from the issuer.
    addExt(ca, ca, NID_subject_key_identifier, "hash");
    X509_sign(ca, caKey, EVP_sha256());
    EVP_PKEY* key = newKey();
    X509* leaf = newCert(key, "localhost", ca, 2);
    std::string san = "DNS:localhost,IP:127.0.0.1";
    for (auto& n : names) san += ",DNS:" + n;
    addExt(leaf, ca, NID_subject_alt_name, san);
    addExt(leaf, ca, NID_ext_key_usage, "serverAuth");
    addExt(leaf, ca, NID_authority_key_identifier, "keyid:always");
    X509_sign(leaf, caKey, EVP_sha256());

    caFile_ = dir_.file("ca.pem");
    FILE* f = std::fopen(caFile_.c_str(), "w");
    PEM_write_X509(f, ca);
    std::fclose(f);

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx, leaf);
    SSL_CTX_use_PrivateKey(ctx, key);
    SSL_CTX_set_alpn_select_cb(ctx, selectH2, nullptr);
    ctx_ = ctx;
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);

    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the kernel picks a free one and getsockname below reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 64) != 0)
        throw std::runtime_error("h2 test server: cannot listen");
    socklen_t len = sizeof a;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters. stopping_ is set before the shutdown wakes accept4, so acceptLoop() returns
// instead of retrying. Once it is joined, no descriptor or worker can be added, so the sweep over
// fds_ reaches every live connection and workers_ needs no lock. mu_ is released before the joins
// because a finishing worker takes it.
H2TestServer::~H2TestServer() {
    stopping_ = true;
    shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    close(listenFd_);
    {
        std::lock_guard lk(mu_);
        for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::vector<H2Request> H2TestServer::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

size_t H2TestServer::requestCount() const {
    std::lock_guard lk(mu_);
    return requests_.size();
}

void H2TestServer::setHandler(H2Handler handler) {
    std::lock_guard lk(mu_);
    handler_ = std::move(handler);
}

// Records the request before the handler runs, so one still being answered is already counted. The
// handler is copied and called outside the lock: a slow one does not hold up other connections,
// and it may itself call requests() or setHandler(). With no handler set, the reply is a 200 with
// an empty body.
H2Reply H2TestServer::handle(const H2Request& req) {
    H2Handler h;
    {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
        h = handler_;
    }
    return h ? h(req) : H2Reply{};
}

void H2TestServer::acceptLoop() {
    while (!stopping_) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        {
            // Listed before its thread starts, so the destructor can find it and serve() has an
            // entry to erase.
            std::lock_guard lk(mu_);
            fds_.push_back(fd);
        }
        const int index = ++connections_;
        ++open_;
        workers_.emplace_back([this, fd, index] { serve(fd, index); });
    }
}

void H2TestServer::serve(int fd, int index) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    Conn conn{this, ssl, index, {}};
    nghttp2_session* session = nullptr;
    if (SSL_accept(ssl) == 1) {
        nghttp2_session_callbacks* cbs;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_send_callback(cbs, sendCb);
        nghttp2_session_callbacks_set_on_begin_headers_callback(
            cbs, [](nghttp2_session*, const nghttp2_frame* f, void* user) {
                auto* c = static_cast<Conn*>(user);
                if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST)
                    c->streams[f->hd.stream_id] = std::make_unique<Conn::Stream>();
                return 0;
            });
        nghttp2_session_callbacks_set_on_header_callback(
            cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen, const uint8_t* value,
                    size_t vlen, uint8_t, void* user) {
                auto* c = static_cast<Conn*>(user);
                auto it = c->streams.find(f->hd.stream_id);
                if (it == c->streams.end()) return 0;
                std::string k(reinterpret_cast<const char*>(name), nlen), v(reinterpret_cast<const char*>(value), vlen);
                H2Request& r = it->second->req;
                if (k == ":method") r.method = v;
                else if (k == ":path") r.path = v;
                else if (k == ":authority") r.authority = v;
                else if (!k.empty() && k[0] != ':') r.headers.emplace_back(k, v);
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
                auto* c = static_cast<Conn*>(user);
                if (auto it = c->streams.find(id); it != c->streams.end())
                    it->second->req.body.append(reinterpret_cast<const char*>(data), len);
                return 0;
            });
        nghttp2_session_callbacks_set_on_frame_recv_callback(
            cbs, [](nghttp2_session* s, const nghttp2_frame* f, void* user) {
                auto* c = static_cast<Conn*>(user);
                if (f->hd.type == NGHTTP2_RST_STREAM) {
                    ++c->resets;
                    // Raises the shared maximum without losing another connection's higher value.
                    // With resets 5 and most 3, if another thread stores 7 first, the exchange
                    // fails, loads 7 into most and the loop ends.
                    int most = c->server->mostResets_.load();
                    while (c->resets > most && !c->server->mostResets_.compare_exchange_weak(most, c->resets)) {}
                }
                // The request is complete at END_STREAM: on HEADERS for one without a body,
                // otherwise on the last DATA frame or the trailers.
                if ((f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) ||
                    !(f->hd.flags & NGHTTP2_FLAG_END_STREAM))
                    return 0;
                auto it = c->streams.find(f->hd.stream_id);
                if (it == c->streams.end()) return 0;
                Conn::Stream* st = it->second.get();
                st->req.connection = c->index;
                H2Reply reply = c->server->handle(st->req);
                st->reply = std::move(reply.body);
                // Names and values alternate, and the list is complete before nva takes pointers
                // into it: growing it later could move the strings. nghttp2_submit_response copies
                // them, so texts may go out of scope, but the body is read later and so stays in
                // the Stream.
                std::vector<std::string> texts{":status", std::to_string(reply.status)};
                for (auto& [k, v] : reply.headers) {
                    texts.push_back(k);
                    texts.push_back(v);
                }
                std::vector<nghttp2_nv> nva;
                for (size_t i = 0; i + 1 < texts.size(); i += 2) {
                    nva.push_back({reinterpret_cast<uint8_t*>(texts[i].data()),
                                   reinterpret_cast<uint8_t*>(texts[i + 1].data()), texts[i].size(),
                                   texts[i + 1].size(), NGHTTP2_NV_FLAG_NONE});
                }
                nghttp2_data_provider prd;
                prd.source.ptr = st;
                prd.read_callback = readReply;
                nghttp2_submit_response(s, f->hd.stream_id, nva.data(), nva.size(), &prd);
                return 0;
            });
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs,
                                                               [](nghttp2_session*, int32_t id, uint32_t, void* user) {
                                                                   static_cast<Conn*>(user)->streams.erase(id);
                                                                   return 0;
                                                               });
        nghttp2_session_callbacks_set_on_frame_send_callback(cbs,
                                                             [](nghttp2_session*, const nghttp2_frame* f, void* user) {
                                                                 if (f->hd.type == NGHTTP2_GOAWAY)
                                                                     ++static_cast<Conn*>(user)->server->goaways_;
                                                                 return 0;
                                                             });
        nghttp2_session_server_new(&session, cbs, &conn);
        nghttp2_session_callbacks_del(cbs);
        nghttp2_settings_entry iv{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000};
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &iv, 1);
        uint8_t buf[16384];
        // Sending comes first, so the settings, and later the replies queued by callbacks inside
        // mem_recv, go out before the thread blocks in SSL_read. The destructor's shutdown makes
        // that read return, and n <= 0 ends the loop.
        while (!stopping_) {
            if (nghttp2_session_send(session) != 0) break;
            if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) break;
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            if (nghttp2_session_mem_recv(session, buf, static_cast<size_t>(n)) < 0) break;
        }
        nghttp2_session_del(session);
    }
    SSL_free(ssl);
    {
        // SSL_free leaves the socket open, as SSL_set_fd does not take ownership. The descriptor
        // leaves fds_ before it is closed, so the destructor cannot shut down a number the system
        // has since reused.
        std::lock_guard lk(mu_);
        std::erase(fds_, fd);
    }
    close(fd);
    --open_;
}

}  // namespace qv::testing
