#include "config/sealing_key.hpp"

#include <mutex>

#include "util/crypto.hpp"

namespace qv::config {

namespace {
// Fixed salt of the stored-password key: every process sharing a store must use the same.
constexpr std::string_view kPasswordSalt = "quorvane-mail-salt";
}  // namespace

struct SealingKey::State {
    std::once_flag once;
    std::string secret;
    Result<std::string> key = std::string();
};

SealingKey& SealingKey::operator=(std::string key) {
    st_ = std::make_shared<State>();
    std::call_once(st_->once, [&] { st_->key = std::move(key); });
    return *this;
}

SealingKey SealingKey::DerivedFrom(std::string secret) {
    SealingKey k;
    k.st_ = std::make_shared<State>();
    k.st_->secret = std::move(secret);
    return k;
}

Result<std::string> SealingKey::value() const {
    if (!st_) return Error("no password key configured");
    std::call_once(st_->once, [st = st_.get()] {
        auto key = crypto::scrypt(st->secret, kPasswordSalt, 16384, 8, 1, 32);
        st->key = key ? std::move(key) : Result<std::string>(key.error().wrap("failed to derive encryption key"));
        st->secret.clear();
    });
    return st_->key;
}

size_t SealingKey::size() const {
    auto k = value();
    return k ? k->size() : 0;
}

bool SealingKey::operator==(const SealingKey& other) const {
    auto a = value();
    auto b = other.value();
    return a && b && *a == *b;
}

}  // namespace qv::config
