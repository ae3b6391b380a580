#include "mail/imap/tls_verify.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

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

// What a file is on disk now: a file replaced, or rewritten in place (the change time moves
// even when the size and modification time are put back), gets another identity.
struct FileIdentity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

int64_t nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// Links are followed: the system folder holds links to the bundled certificates.
FileIdentity identify(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// A CA folder as it stands: the folder itself and every entry by name with what it points at.
// OpenSSL keeps each certificate it has read from a folder for the life of the store, so a
// store is only as current as this listing.
struct FolderIdentity {
    FileIdentity self;
    std::vector<std::pair<std::string, FileIdentity>> entries;  // by name
    bool operator==(const FolderIdentity&) const = default;
};

FolderIdentity identifyFolder(const std::string& path) {
    FolderIdentity out;
    out.self = identify(path);
    if (!out.self.exists) return out;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        out.entries.emplace_back(std::string(name), identify(path + "/" + std::string(name)));
    }
    ::closedir(dir);
    std::sort(out.entries.begin(), out.entries.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    return out;
}

// The folders of a CA path list, separated as OpenSSL separates them.
std::vector<FolderIdentity> identifyFolders(const std::string& list) {
    std::vector<FolderIdentity> out;
    size_t from = 0;
    while (from <= list.size()) {
        size_t to = list.find(':', from);
        if (to == std::string::npos) to = list.size();
        if (to > from) out.push_back(identifyFolder(list.substr(from, to - from)));
        from = to + 1;
    }
    return out;
}

std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

// Everything a trust store is loaded from: OpenSSL's default locations as the environment
// names them now, the system bundle, the CA folders and the extra CA file as they stand on disk.
struct TrustKey {
    std::string certFile, certDir, extraCAFile;
    FileIdentity certFileId, extraId;
    std::vector<FolderIdentity> certDirIds;
    bool operator==(const TrustKey&) const = default;
};

TrustKey trustKeyNow(const std::string& extraCAFile) {
    TrustKey k;
    k.certFile = envOr(X509_get_default_cert_file_env(), X509_get_default_cert_file());
    k.certDir = envOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    k.extraCAFile = extraCAFile;
    k.certFileId = identify(k.certFile);
    k.extraId = identify(extraCAFile);
    k.certDirIds = identifyFolders(k.certDir);
    return k;
}

using SharedStore = std::shared_ptr<X509_STORE>;

Result<SharedStore> loadTrustStore(const std::string& extraCAFile) {
    SharedStore store(X509_STORE_new(), X509StoreFree{});
    if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
        ERR_clear_error();
        return Error("tls: cannot load the system roots");
    }
    if (!extraCAFile.empty() && X509_STORE_load_file(store.get(), extraCAFile.c_str()) != 1) {
        ERR_clear_error();
        return Error("tls: cannot load CA file " + extraCAFile);
    }
    ERR_clear_error();
    return store;
}

// Parsing the system bundle costs milliseconds, and every safety poll of every account opens a
// TLS connection: the roots are loaded once and shared (OpenSSL locks a store's own lookups), and
// loaded again when anything they come from changes (a CA added to or removed from a folder
// included). A handful of keys at most in practice.
Result<SharedStore> trustStore(const std::string& extraCAFile) {
    constexpr size_t kKept = 8;
    static std::mutex mu;
    static std::deque<std::pair<TrustKey, SharedStore>> kept;
    TrustKey key = trustKeyNow(extraCAFile);
    std::lock_guard lk(mu);
    for (const auto& [k, store] : kept)
        if (k == key) return store;
    auto store = loadTrustStore(extraCAFile);
    if (!store) return store.error();
    if (kept.size() >= kKept) kept.pop_front();
    kept.emplace_back(std::move(key), *store);
    return *store;
}

}  // namespace

bool isIPLiteral(const std::string& host) {
    std::string h = unbracket(host);
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

namespace {

// Verifies `leaf` with the `untrusted` intermediates; neither is taken over.
Status verifyLeaf(X509* leaf, STACK_OF(X509) * untrusted, const std::string& serverName,
                  const std::string& extraCAFile) {
    if (serverName.empty()) return Error("tls: no server name to verify");
    auto store = trustStore(extraCAFile);
    if (!store) return store.error();

    std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store->get(), leaf, untrusted) != 1)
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

}  // namespace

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
    return verifyLeaf(leaf.get(), untrusted.get(), serverName, extraCAFile);
}

Status verifyPeerChain(STACK_OF(X509) * chain, const std::string& serverName, const std::string& extraCAFile) {
    if (!chain || sk_X509_num(chain) == 0)
        return Error("tls: server presented no certificate", ErrorKind::CertificateRefused);
    // The intermediates borrowed from the chain: the stack is freed, not its certificates.
    struct BorrowedStackFree {
        void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
    };
    std::unique_ptr<STACK_OF(X509), BorrowedStackFree> untrusted(sk_X509_new_null());
    if (!untrusted) return Error("tls: cannot set up verification");
    for (int i = 1; i < sk_X509_num(chain); ++i)
        if (!sk_X509_push(untrusted.get(), sk_X509_value(chain, i))) return Error("tls: cannot set up verification");
    return verifyLeaf(sk_X509_value(chain, 0), untrusted.get(), serverName, extraCAFile);
}

}  // namespace qv::mail::imap
