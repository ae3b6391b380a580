// The device registry (push_devices): one row per push-service token, owned by the account
// that registered it last. Plain functions on the caller's pool and thread; failures come back
// as the store's errors and change nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// The widest token, platform and device name the columns hold, in characters (callers refuse
// longer ones).
inline constexpr size_t kPushTokenChars = 255;
inline constexpr size_t kPushPlatformChars = 10;
inline constexpr size_t kPushDeviceNameChars = 255;

// Inserts the token, or moves a known token to `email` with the new platform and device name
// and a fresh last_seen_at; id, created_at and the device's chat scope stay.
Status UpsertPushDevice(sql::Pool& db, std::string_view email, std::string_view platform, std::string_view deviceToken,
                        std::string_view deviceName);
// Deletes the token's row whatever its account (the push service reported it gone).
Status DeletePushDevice(sql::Pool& db, std::string_view deviceToken);
// "device not found" (kind NotFound): the account has no device of that token.
Error ErrPushDeviceNotFound();
// Deletes the token's row only when `email` owns it; else ErrPushDeviceNotFound.
Status DeletePushDeviceOf(sql::Pool& db, std::string_view email, std::string_view deviceToken);
// Stores "dm" as it is and any other scope as null ("follows the account"), in the row of that
// token and account only; ErrPushDeviceNotFound when the account has none.
Status SetPushDeviceChatScope(sql::Pool& db, std::string_view email, std::string_view deviceToken,
                              std::string_view scope);
// The stored scope of the token's row: "dm", or empty when null or when there is no such row.
Result<std::string> PushDeviceChatScope(sql::Pool& db, std::string_view deviceToken);
Result<std::string> PushDeviceChatScopeOf(sql::Pool& db, std::string_view email, std::string_view deviceToken);
// The account's tokens of one platform in registration order.
Result<std::vector<std::string>> PushTokensOf(sql::Pool& db, std::string_view email, std::string_view platform);
Result<std::vector<std::string>> AndroidPushTokensFor(sql::Pool& db, std::string_view email);

}  // namespace qv::store
