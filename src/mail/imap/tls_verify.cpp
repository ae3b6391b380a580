#include "mail/imap/tls_verify.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace qv::mail::imap {

namespace {

struct X509StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct X509StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct X509StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

std::string unbracket(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

bool isIPLiteral(const std::string& host) {
    std::string h = unbracket(host);
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

Status verifyPeerChain(const std::vector<std::string>& derChain, const std::string& serverName,
                       const std::string& extraCAFile) {
    if (derChain.empty()) return Error("tls: server presented no certificate", ErrorKind::CertificateRefused);
    if (serverName.empty()) return Error("tls: no server name to verify");

    std::unique_ptr<X509, X509Free> leaf;
    std::unique_ptr<STACK_OF(X509), X509StackFree> untrusted(sk_X509_new_null());
    for (size_t i = 0; i < derChain.size(); ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(derChain[i].data());
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(derChain[i].size()));
        if (!x) return Error("tls: unreadable server certificate", ErrorKind::CertificateRefused);
        if (i == 0) leaf.reset(x);
        else sk_X509_push(untrusted.get(), x);
    }

    std::unique_ptr<X509_STORE, X509StoreFree> store(X509_STORE_new());
    if (!store || X509_STORE_set_default_paths(store.get()) != 1) return Error("tls: cannot load the system roots");
    if (!extraCAFile.empty() && X509_STORE_load_file(store.get(), extraCAFile.c_str()) != 1) {
        ERR_clear_error();
        return Error("tls: cannot load CA file " + extraCAFile);
    }
    ERR_clear_error();

    std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1)
        return Error("tls: cannot set up verification");
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    const std::string name = unbracket(serverName);
    if (isIPLiteral(name)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) return Error("tls: bad server address");
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) return Error("tls: bad server name");
    }

    int ok = X509_verify_cert(ctx.get());
    ERR_clear_error();
    if (ok == 1) return Status::Ok();
    int code = X509_STORE_CTX_get_error(ctx.get());
    return Error(
        std::string("tls: certificate not trusted for ") + serverName + ": " + X509_verify_cert_error_string(code),
        ErrorKind::CertificateRefused);
}

}  // namespace qv::mail::imap
