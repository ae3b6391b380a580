// Byte-range requests ("Range: bytes=0-99,200-").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::http {

struct ByteRange {
    uint64_t start = 0;
    uint64_t length = 0;
    // "bytes 0-99/1000"
    std::string contentRange(uint64_t size) const;
};

enum class RangeResult { Ok, Invalid, NoOverlap };

// Ranges of a Range header against a body of size bytes; an empty header gives Ok and no
// ranges. Ranges past the end are clipped; ranges starting past the end are dropped, and
// NoOverlap is answered when none is left.
RangeResult parseRange(std::string_view header, uint64_t size, std::vector<ByteRange>& out);

}  // namespace qv::http
