// A ZIP archive read from bytes in memory (libzip), with limits enforced while inflating:
// declared sizes are never trusted, so a small archive that inflates to gigabytes is refused
// after at most one part's limit of output.
//
// Errors: "zip: not a zip archive: …" for bytes libzip cannot open, "zip: too many entries",
// "zip: entry too large" when one part or the archive's parts together overrun their limits,
// "zip: read <name>: …" for a corrupt entry. The archive borrows the bytes it was opened on:
// they must outlive it. One thread at a time per archive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/result.hpp"

namespace qv::importers {

struct ZipLimits {
    size_t maxEntries = 10'000;
    uint64_t maxPartBytes = 256ull << 20;   // one inflated part
    uint64_t maxTotalBytes = 512ull << 20;  // every part read from one archive together
};

// The error (unwrapped) for a part over its inflated size budget, of kind kZipEntryTooLargeKind.
inline constexpr std::string_view kZipEntryTooLarge = "zip: entry too large";
inline constexpr ErrorKind kZipEntryTooLargeKind = ErrorKind::EntryTooLarge;

class ZipInput {
public:
    static Result<ZipInput> open(std::string_view bytes, ZipLimits limits = {});

    ZipInput(ZipInput&&) noexcept;
    ZipInput& operator=(ZipInput&&) noexcept;
    ~ZipInput();

    // Whether an entry of exactly that name exists (a later entry of the same name wins).
    bool has(std::string_view name) const;
    // The inflated bytes of the entry, or none when there is no such entry.
    Result<std::optional<std::string>> read(std::string_view name);
    // The inflated bytes of the entry handed to `sink` in chunks of at most 64 KiB as they are
    // inflated, under the same limits as read(); false when there is no such entry. An error of
    // the sink stops inflating and is returned as it is, so a reader can stop once it has what
    // it needs: the rest is neither inflated nor checked, and only the bytes inflated count
    // towards the archive's total. The checksum is checked after the last chunk. A chunk is
    // valid only during its call.
    Result<bool> stream(std::string_view name, const std::function<Status(std::string_view chunk)>& sink);

private:
    struct Impl;
    explicit ZipInput(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::importers
