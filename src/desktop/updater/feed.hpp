// The update feed over HTTP: fetching and verifying the manifest, and downloading an installer
// while checking its signed size and SHA-256 digest as the bytes arrive (never held whole).
// Any thread; nothing shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/updater/manifest.hpp"
#include "util/result.hpp"

namespace qv::desktop::updater {

inline constexpr size_t kManifestCap = 1 << 20;
inline constexpr size_t kDownloadChunk = 64 << 10;

// GET through a client with `timeout`; the sentinel kNoNewerVersion when the feed's version is
// not above `current` and `force` is off. Errors: "feed fetch: …" (transport, "status N"),
// "feed parse: …", Verify's texts.
Result<Manifest> FetchManifest(const std::string& feed, std::string_view current, bool force,
                               std::string_view publicKey,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

using Writer = std::function<Status(std::string_view chunk)>;
using Progress = std::function<void(int64_t done, int64_t total)>;

// Streams the address into `write`, digest and count kept as it goes; stops as soon as more
// than `size` bytes came. Errors: "download: …" (transport), "download: status N",
// "download write: …", "download read: …", "download: exceeded signed size (N > M)",
// "download: sha256 mismatch (got …)", "download: size mismatch (N != M)". Progress at most
// every 250 ms (the first chunk always) and once more on success.
Status downloadVerified(const std::string& url, std::string_view sha256Hex, int64_t size, const Writer& write,
                        const Progress& progress, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace qv::desktop::updater
