// libcurl is loaded at its first call, not when the process starts: mapping it and what it
// needs (GnuTLS, Kerberos, LDAP, SSH, ...) was a large part of every start, and a start makes no
// outbound call for a while if ever. Each function the client calls is a stub generated from
// curl_symbols.txt that jumps through a slot; the first call of any of them lands here.
#include <curl/curl.h>
#include <dlfcn.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr std::array kNames = {
#include "net/curl_names.inc"
};

// The GnuTLS flavour the client is built against, by its shared-object name.
constexpr const char* kLibrary = "libcurl-gnutls.so.4";

}  // namespace

extern "C" {
extern void* qv_curl_slots[];
void* qv_curl_resolve(uint64_t index) __attribute__((visibility("hidden")));
}

namespace {

// Loads the library, sets it up, then fills every slot: no call reaches a real function before
// the library's global set-up has run. The reason when that failed, else empty.
std::string bindCurl() {
    void* lib = ::dlopen(kLibrary, RTLD_LAZY | RTLD_LOCAL);
    if (!lib) return std::string("net: libcurl could not be loaded: ") + ::dlerror();
    std::array<void*, kNames.size()> found{};
    for (size_t i = 0; i < kNames.size(); ++i) {
        found[i] = ::dlsym(lib, kNames[i]);
        if (!found[i]) return std::string("net: libcurl has no ") + kNames[i];
    }
    using GlobalInit = CURLcode (*)(long);
    auto init = reinterpret_cast<GlobalInit>(::dlsym(lib, "curl_global_init"));
    if (!init || init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return "net: libcurl's global set-up failed";
    for (size_t i = 0; i < kNames.size(); ++i) __atomic_store_n(&qv_curl_slots[i], found[i], __ATOMIC_RELEASE);
    return {};
}

}  // namespace

// Outbound calls cannot be made without the library: a missing one ends the process with the
// reason rather than a crash, as a missing shared library at start would have.
void* qv_curl_resolve(uint64_t index) {
    static const std::string failure = bindCurl();
    if (!failure.empty()) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        std::_Exit(1);
    }
    return __atomic_load_n(&qv_curl_slots[index], __ATOMIC_ACQUIRE);
}
