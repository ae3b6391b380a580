/*
 * Looks up the account and decrypts its stored password; a failed lookup and a missing account
 * give the same error, a failed decryption its own.
 */
#include "admin/account_password.hpp"

#include "config/config.hpp"
#include "store/accounts.hpp"

namespace qv::admin {

Result<std::string> accountPassword(sql::Pool& pool, const config::Config& cfg, const std::string& email) {
    auto user = store::GetUser(pool, email);
    if (!user || !*user) return Error("user not found: " + email);
    auto password = cfg.DecryptPassword((*user)->EncryptedPassword);
    if (!password) return password.error().wrap("decrypt password");
    return std::move(*password);
}

}  // namespace qv::admin
