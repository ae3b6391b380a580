// Images pasted into notes: kept per owner in the store, de-duplicated by the SHA-256 of their
// bytes, linked to no note and served to their owner alone. Plain functions on the caller's pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

struct NoteImage {
    int64_t ID = 0;
    std::string Filename;     // empty when none was stored
    std::string ContentType;  // empty when none was stored
    std::string Content;
};

struct StoredNoteImage {
    int64_t ID = 0;
    std::string Hash;
};

// 64 lower-case hexadecimal digits of the SHA-256 of bytes.
std::string noteImageHash(std::string_view bytes);
// The owner's image with these bytes when there is one (its first name and type stay),
// otherwise a new one.
Result<StoredNoteImage> CreateNoteImage(sql::Pool& db, std::string_view owner, std::string_view filename,
                                        std::string_view contentType, std::string_view bytes);
// sql::kNoRows when missing or not the owner's.
Result<NoteImage> GetNoteImage(sql::Pool& db, std::string_view owner, int64_t id);

}  // namespace qv::store
