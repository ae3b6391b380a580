/*
 * Sorts getaddrinfo codes with one switch; the guarded cases compile only where the platform
 * defines those codes.
 */
#include "util/name_lookup.hpp"

#include <netdb.h>

namespace qv::util {

ErrorKind lookupFailureKind(int gaiCode) {
    switch (gaiCode) {
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
#endif
            return ErrorKind::NameNotFound;
        default:
            return ErrorKind::None;
    }
}

}  // namespace qv::util
