/*
 * Runs a small scripted IMAP server on one background thread. The constructor prepares
 * certificates if TLS is wanted, opens the listener and starts the thread; serve() accepts clients
 * one after another and hands each to session(), which splits the input into lines and answers
 * from the canned replies. Received bytes are shared with the test thread under a mutex, and an
 * atomic flag ends both loops. The destructor joins the thread before it releases what the thread
 * uses.
 */
#include "unit/mail/imap/fake_imap_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "support/test_env.hpp"

namespace qv::testing {

namespace {

// The caller owns the returned key and has to free it.
EVP_PKEY* fakeKey() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

// The context supplies subject and issuer to extensions that refer to them. X509_add_ext stores a
// copy, so the local extension is freed afterwards.
void fakeExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) throw std::runtime_error("certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Version 2 is the encoded number for X.509 v3, which extensions require. Validity starts an hour
// ago and ends in a day, so a small clock difference does no harm. A null issuer makes the
// certificate name itself as issuer, and the caller still has to add extensions and sign.
X509* fakeCert(EVP_PKEY* key, const char* cn, X509* issuer, long serial) {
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

void fakeWritePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("open " + path);
    if (cert) PEM_write_X509(f, cert);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

// Sixteen bytes are enough for either result, as an IPv6 address is the longer one.
bool fakeIsIP(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

FakeImapServer::FakeImapServer(FakeImapOptions opts) : opts_(std::move(opts)) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvfakeimap-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so tmpl holds the real directory name
    // afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    caFile_ = dir_ + "/ca.pem";
    certFile_ = dir_ + "/cert.pem";
    keyFile_ = dir_ + "/key.pem";

    if (opts_.tls) {
        EVP_PKEY* caKey = fakeKey();
        X509* ca = fakeCert(caKey, "Fake IMAP Test CA", nullptr, 1);
        fakeExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
        fakeExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
        X509_sign(ca, caKey, EVP_sha256());
        EVP_PKEY* key = fakeKey();
        X509* leaf = fakeCert(key, opts_.certName.c_str(), ca, 2);
        std::string san = (fakeIsIP(opts_.certName) ? "IP:" : "DNS:") + opts_.certName;
        fakeExt(leaf, ca, NID_subject_alt_name, san.c_str());
        fakeExt(leaf, ca, NID_ext_key_usage, "serverAuth");
        // Signing comes last because the signature covers the extensions; adding one afterwards
        // would invalidate it. The CA's key signs the leaf.
        X509_sign(leaf, caKey, EVP_sha256());
        fakeWritePEM(caFile_, ca, nullptr);
        fakeWritePEM(certFile_, leaf, nullptr);
        fakeWritePEM(keyFile_, nullptr, key);
        X509_free(leaf);
        X509_free(ca);
        EVP_PKEY_free(key);
        EVP_PKEY_free(caKey);

        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_file(ctx, certFile_.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, keyFile_.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("fake server certificate");
        // Without TLS ctx_ stays null, and session() uses that to choose plain reads and writes.
        ctx_ = ctx;
    }

    const LoopbackListener l = listenOnLoopback(8);
    listenFd_ = l.fd;
    port_ = l.port;
    // The thread starts last, since serve() reads the listener and the TLS context at once.
    thread_ = std::thread([this] { serve(); });
}

FakeImapServer::~FakeImapServer() {
    stop_ = true;
    // The join must come before the close and the free below, because a running session may still
    // use both. Each poll waits at most 50 ms, so an idle loop soon sees stop_.
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// Returns a copy made under the lock, because the server thread may append at any time.
std::string FakeImapServer::received() const {
    std::lock_guard lk(mu_);
    return received_;
}

void FakeImapServer::serve() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) continue;
        // Counted before the handshake, so a client that rejects the certificate is included.
        ++connections_;
        session(fd);
        ::close(fd);
    }
}

namespace {

// No entry gives nullopt, which leads to the caller's fallback, while an empty entry is sent as
// nothing and leaves the client waiting.
std::optional<std::string> fakeImapReply(const std::map<std::string, std::string>& replies, const std::string& cmd,
                                         const std::string& rest, const std::string& tag) {
    std::string key = cmd;
    if (cmd == "UID") {
        // For the rest uid fetch 5:6 the subcommand starts at index 4 and the next space is at 9,
        // so five characters are taken and the key becomes UID FETCH.
        std::string sub =
            rest.substr(4, rest.find(' ', 4) == std::string::npos ? std::string::npos : rest.find(' ', 4) - 4);
        for (auto& c : sub) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        key += " " + sub;
    }
    auto it = replies.find(key);
    if (it == replies.end()) return std::nullopt;
    std::string out = it->second;
    for (size_t at; (at = out.find("$TAG")) != std::string::npos;) out.replace(at, 4, tag);
    return out;
}

}  // namespace

void FakeImapServer::session(int fd) {
    SSL* ssl = nullptr;
    if (ctx_) {
        ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            // Errors left in this thread's OpenSSL queue could be mistaken for failures of a later
            // connection. The socket itself is closed by serve().
            ERR_clear_error();
            return;
        }
    }
    auto send = [&](const std::string& s) {
        if (ssl) SSL_write(ssl, s.data(), static_cast<int>(s.size()));
        else (void)!::write(fd, s.data(), s.size());
    };
    if (opts_.greet) send("* OK [CAPABILITY " + opts_.capabilities + "] fake ready\r\n");

    std::string buf;
    char chunk[4096];
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        // Bytes OpenSSL has already decrypted do not make the socket readable, so poll is skipped
        // while some are pending; otherwise they could sit unread.
        if (!(ssl && SSL_pending(ssl) > 0) && ::poll(&p, 1, 50) <= 0) continue;
        int n = ssl ? SSL_read(ssl, chunk, sizeof chunk) : static_cast<int>(::read(fd, chunk, sizeof chunk));
        if (n <= 0) break;
        {
            std::lock_guard lk(mu_);
            received_.append(chunk, static_cast<size_t>(n));
        }
        buf.append(chunk, static_cast<size_t>(n));
        bool bye = false;
        // One read may hold several commands or part of one; complete lines are handled in turn
        // and an unfinished tail stays in buf for the next read.
        for (size_t eol; (eol = buf.find("\r\n")) != std::string::npos;) {
            std::string line = buf.substr(0, eol);
            buf.erase(0, eol + 2);
            // A1 UID FETCH 5:6 splits into the tag A1, the rest UID FETCH 5:6 and the command UID.
            // A line with a tag alone leaves the command empty and gets BAD.
            std::string tag = line.substr(0, line.find(' '));
            std::string rest = line.size() > tag.size() ? line.substr(tag.size() + 1) : "";
            std::string cmd = rest.substr(0, rest.find(' '));
            for (auto& c : cmd) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            if (cmd == "CAPABILITY") {
                send("* CAPABILITY " + opts_.capabilities + "\r\n" + tag + " OK done\r\n");
            } else if (cmd == "LOGIN") {
                // A canned LOGIN entry is sent as it stands and must bring its own tag and line
                // end; loginReply gets both added here.
                auto canned = fakeImapReply(opts_.replies, cmd, rest, tag);
                send(canned ? *canned : tag + " " + opts_.loginReply + "\r\n");
            } else if (cmd == "LOGOUT") {
                send("* BYE logging out\r\n" + tag + " OK done\r\n");
                bye = true;
            } else if (auto canned = fakeImapReply(opts_.replies, cmd, rest, tag)) {
                send(*canned);
            } else {
                send(tag + " BAD unknown command\r\n");
            }
        }
        if (bye) break;
    }
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
}

}  // namespace qv::testing
