// GMime is loaded at its first call, not when the process starts: it brings GPGME, Assuan and
// the IDN libraries with it, and a start may read no message for a while. Each function the
// reader calls is a stub generated from gmime_symbols.txt (util/lazy_library.hpp).
#include <cstdint>
#include <string>

#include "mail/mime/gmime_names.inc"
#include "util/lazy_library.hpp"

namespace {

constexpr const char* kLibrary = "libgmime-3.0.so.0";

}  // namespace

void* qv_gmime_resolve(uint64_t index) {
    static const std::string failure = qv::lazy::bindLibrary(kLibrary, kNames, qv_gmime_slots);
    if (!failure.empty()) qv::lazy::failedToLoad("mime: " + failure);
    return qv::lazy::slot(qv_gmime_slots, index);
}
