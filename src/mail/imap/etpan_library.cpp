// Mapping libetpan and what it needs (SASL, GnuTLS, ...) was a large part of every start, and
// a start may sign no one in for a while: the library loads at the first call of any stub.
#include "mail/imap/etpan_library.hpp"

#include <dlfcn.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr std::array kNames = {
#include "mail/imap/etpan_names.inc"
};

constexpr const char* kLibrary = "libetpan.so.20";

}  // namespace

extern "C" {
extern void* qv_etpan_slots[];
void* qv_etpan_resolve(uint64_t index) __attribute__((visibility("hidden")));
}

namespace qv::mail::imap {

namespace {

struct Bound {
    std::string failure;  // empty once every slot is filled
    const timeval* networkDelay = nullptr;
};

Bound bindEtpan() {
    void* lib = ::dlopen(kLibrary, RTLD_LAZY | RTLD_LOCAL);
    if (!lib) return {std::string("imap: libetpan could not be loaded: ") + ::dlerror()};
    Bound out;
    out.networkDelay = static_cast<const timeval*>(::dlsym(lib, "mailstream_network_delay"));
    if (!out.networkDelay) return {"imap: libetpan has no mailstream_network_delay"};
    for (size_t i = 0; i < kNames.size(); ++i) {
        void* fn = ::dlsym(lib, kNames[i]);
        if (!fn) return {std::string("imap: libetpan has no ") + kNames[i]};
        __atomic_store_n(&qv_etpan_slots[i], fn, __ATOMIC_RELEASE);
    }
    return out;
}

const Bound& bound() {
    static const Bound b = bindEtpan();
    if (!b.failure.empty()) {
        std::fprintf(stderr, "%s\n", b.failure.c_str());
        std::_Exit(1);
    }
    return b;
}

}  // namespace

const timeval& etpanNetworkDelay() { return *bound().networkDelay; }

}  // namespace qv::mail::imap

void* qv_etpan_resolve(uint64_t index) {
    (void)qv::mail::imap::bound();
    return __atomic_load_n(&qv_etpan_slots[index], __ATOMIC_ACQUIRE);
}
