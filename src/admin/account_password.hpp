// An account's stored mail password, decrypted, for the jobs that act as that account (the
// export-ready mail, reading its server before a seed).
#pragma once

#include <string>

#include "util/result.hpp"

namespace qv::config {
class Config;
}
namespace qv::sql {
class Pool;
}

namespace qv::admin {

// Errors: "user not found: <email>", "decrypt password: …". The password is never in an error.
Result<std::string> accountPassword(sql::Pool& pool, const config::Config& cfg, const std::string& email);

}  // namespace qv::admin
