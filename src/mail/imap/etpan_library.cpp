// Mapping libetpan and what it needs (SASL, GnuTLS, ...) was a large part of every start, and
// a start may sign no one in for a while: the library loads at the first call of any stub
// (util/lazy_library.hpp).
#include "mail/imap/etpan_library.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "mail/imap/etpan_names.inc"
#include "util/lazy_library.hpp"

namespace {

constexpr const char* kLibrary = "libetpan.so.20";

}  // namespace

namespace qv::mail::imap {

namespace {

const timeval* networkDelay = nullptr;  // written once, before the slots are filled

void bind() {
    static const std::string failure = lazy::bindLibrary(kLibrary, kNames, qv_etpan_slots, [](void* lib) {
        networkDelay = static_cast<const timeval*>(::dlsym(lib, "mailstream_network_delay"));
        return networkDelay ? std::string() : std::string("no mailstream_network_delay");
    });
    if (!failure.empty()) lazy::failedToLoad("imap: " + failure);
}

}  // namespace

const timeval& etpanNetworkDelay() {
    bind();
    return *networkDelay;
}

}  // namespace qv::mail::imap

void* qv_etpan_resolve(uint64_t index) {
    qv::mail::imap::bind();
    return qv::lazy::slot(qv_etpan_slots, index);
}
