// Sealing of stored mail passwords: "nonce:tag:ciphertext", each lower-case hex.
#include "config/config.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace qv::config {

Result<std::string> Config::EncryptPassword(std::string_view password) const {
    auto key = EncryptionKey.value();
    if (!key) return key.error();
    std::string nonce = crypto::randomBytes(12);
    auto sealed = crypto::aesGcmSeal(*key, nonce, password);
    if (!sealed) return sealed.error();
    return text::hexEncode(nonce) + ":" + text::hexEncode(sealed->tag) + ":" + text::hexEncode(sealed->ciphertext);
}

Result<std::string> Config::DecryptPassword(std::string_view stored) const {
    auto parts = text::split(stored, ":", 3);
    if (parts.size() != 3) return Error("invalid encrypted password format");
    auto nonce = text::hexDecode(parts[0]);
    if (!nonce) return nonce.error();
    auto tag = text::hexDecode(parts[1]);
    if (!tag) return tag.error();
    auto ct = text::hexDecode(parts[2]);
    if (!ct) return ct.error();
    auto key = EncryptionKey.value();
    if (!key) return key.error();
    return crypto::aesGcmOpen(*key, *nonce, *ct, *tag);
}

}  // namespace qv::config
