// What a failed host-name lookup (getaddrinfo) means to the person who typed the name: a name
// that does not exist is theirs to correct, a resolver that did not answer is "try again".
#pragma once

#include "util/result.hpp"

namespace qv::util {

// NameNotFound for getaddrinfo's "no such name" and "no address for this name" codes; None for
// every other failure (a resolver that timed out or failed).
ErrorKind lookupFailureKind(int gaiCode);

}  // namespace qv::util
