// libcurl is loaded at its first call, not when the process starts: mapping it and what it
// needs (GnuTLS, Kerberos, LDAP, SSH, ...) was a large part of every start, and a start makes no
// outbound call for a while if ever. Each function the client calls is a stub generated from
// curl_symbols.txt (util/lazy_library.hpp); the first call of any of them lands here.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdint>

#include "net/curl_names.inc"
#include "util/lazy_library.hpp"

namespace {

// The GnuTLS flavour the client is built against, by its shared-object name.
constexpr const char* kLibrary = "libcurl-gnutls.so.4";

}  // namespace

// The library's global set-up runs before any stub reaches it.
void* qv_curl_resolve(uint64_t index) {
    static const std::string failure = qv::lazy::bindLibrary(kLibrary, kNames, qv_curl_slots, [](void* lib) {
        using GlobalInit = CURLcode (*)(long);
        auto init = reinterpret_cast<GlobalInit>(::dlsym(lib, "curl_global_init"));
        if (!init || init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::string("global set-up failed");
        return std::string();
    });
    if (!failure.empty()) qv::lazy::failedToLoad("net: " + failure);
    return qv::lazy::slot(qv_curl_slots, index);
}
