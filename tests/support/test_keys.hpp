// Freshly generated private keys as PEM texts, for tests of key loading and token signing.
#pragma once

#include <string>

namespace qv::testing {

std::string ecPKCS8PEM(const char* curve = "P-256");  // "PRIVATE KEY"
std::string rsaPKCS8PEM();                            // "PRIVATE KEY"
std::string rsaPKCS1PEM();                            // "RSA PRIVATE KEY"
std::string ed25519PKCS8PEM();                        // "PRIVATE KEY"

}  // namespace qv::testing
