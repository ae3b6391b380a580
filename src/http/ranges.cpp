/*
 * Turns a Range header into start/length pairs that fit a body of the given size. parseRange
 * splits the list at commas and lets parseItem judge each item: one malformed item fails the whole
 * header, while one that starts past the end is merely left out. Ranges stay in header order and
 * are neither sorted nor merged.
 */
#include "http/ranges.hpp"

#include <charconv>

#include "http/token.hpp"

namespace qv::http {

namespace {
bool parseU64(std::string_view s, uint64_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be digits: "12x" stops early and fails, as does a number too big for 64
    // bits.
    return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

std::string ByteRange::contentRange(uint64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
}

namespace {
enum class ItemResult { Add, Skip, Invalid };

ItemResult parseItem(std::string_view item, uint64_t size, ByteRange& r) {
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) return ItemResult::Invalid;
    std::string_view first = trimSpaceTab(item.substr(0, dash)), last = trimSpaceTab(item.substr(dash + 1));
    if (first.empty()) {
        // Suffix form: the last n bytes.
        uint64_t n;
        if (last.empty() || !parseU64(last, n)) return ItemResult::Invalid;
        // Keeps size - n from wrapping: "-500" of 200 bytes becomes the whole body, start 0 and
        // length 200.
        if (n > size) n = size;
        r.start = size - n;
        r.length = size - r.start;
        return ItemResult::Add;
    }
    uint64_t start;
    if (!parseU64(first, start)) return ItemResult::Invalid;
    // Also catches size 0, so size - 1 below cannot wrap.
    if (start >= size) return ItemResult::Skip;
    r.start = start;
    if (last.empty()) {
        r.length = size - start;
        return ItemResult::Add;
    }
    uint64_t end;
    if (!parseU64(last, end) || start > end) return ItemResult::Invalid;
    // With size 1000, "900-2000" ends at 999 and has length 100. Clipping first also keeps the + 1
    // from overflowing when end is the largest 64-bit value.
    if (end >= size) end = size - 1;
    r.length = end - start + 1;
    return ItemResult::Add;
}
}  // namespace

RangeResult parseRange(std::string_view header, uint64_t size, std::vector<ByteRange>& out) {
    out.clear();
    if (header.empty()) return RangeResult::Ok;
    constexpr std::string_view kPrefix = "bytes=";
    if (header.substr(0, kPrefix.size()) != kPrefix) return RangeResult::Invalid;
    header.remove_prefix(kPrefix.size());
    bool noOverlap = false;
    while (true) {
        size_t comma = header.find(',');
        std::string_view item = trimSpaceTab(header.substr(0, comma));
        if (!item.empty()) {
            ByteRange r;
            switch (parseItem(item, size, r)) {
                case ItemResult::Invalid:
                    // out may still hold ranges from earlier items, so callers must look at the
                    // result before using it.
                    return RangeResult::Invalid;
                case ItemResult::Skip:
                    noOverlap = true;
                    break;
                case ItemResult::Add:
                    out.push_back(r);
                    break;
            }
        }
        // Must come before remove_prefix: npos + 1 wraps to 0 and the loop would never end.
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    // One usable range is enough for Ok: with size 100, "bytes=0-9,200-" gives just the first.
    if (noOverlap && out.empty()) return RangeResult::NoOverlap;
    return RangeResult::Ok;
}

}  // namespace qv::http
