// The signed update manifest: parsing, the signed texts, Ed25519 verification against the
// built-in public key, the platform entries and version order. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::desktop::updater {

inline constexpr std::string_view kProduct = "quorvane-suite";
inline constexpr std::string_view kFeedPath = "/quorvane/downloads/latest.json";
inline constexpr std::string_view kNoNewerVersion = "updater: no newer version";
// The kind FetchManifest's "no newer version" carries: the feed holds no newer release.
inline constexpr ErrorKind kNoNewerVersionKind = ErrorKind::NotFound;

struct Platform {
    std::string url;
    std::string sha256;
    int64_t size = 0;
};

struct Manifest {
    std::string product, version, date, notes, url, sha256;
    int64_t size = 0;
    std::string sig;
    std::map<std::string, Platform> platforms;  // keys in byte order
    std::string psig;
};

// The manifest's JSON; members of the wrong type fail ("… must be a string"), unknown ones are
// ignored, missing ones stay empty.
Result<Manifest> parseManifest(std::string_view json);

// product|version|url|sha256|size
std::string Canonical(const Manifest& m);
// product|version then key|url|sha256|size for every platform key in byte order.
std::string PlatformsCanonical(const Manifest& m);

// The 43 characters of base64url (no padding) of a 32-byte Ed25519 public key, decoded.
// Error: "updater: bad embedded public key".
Result<std::string> decodePublicKey(std::string_view text);

// "https://…", or "http://" with the host exactly 127.0.0.1 or localhost (local feeds).
bool allowedURL(std::string_view url);

// The nine checks, in order; the first failure is returned with its text.
Status Verify(const Manifest& m, std::string_view publicKey);

// The usable entry under the key, or none.
std::optional<Platform> PlatformFor(const Manifest& m, std::string_view key);

// -1, 0 or 1: major.minor.patch by number, then no suffix above any suffix, then suffixes by bytes.
int CompareVersions(std::string_view a, std::string_view b);

// True for FetchManifest's "no newer version", by its kind (the text may be wrapped).
inline bool isNoNewerVersion(const Error& e) { return e.is(kNoNewerVersionKind); }

}  // namespace qv::desktop::updater
