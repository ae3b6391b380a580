// Images pasted into notes: kept per owner in the store, de-duplicated by the SHA-256 of their
// bytes. A note's body refers to them by address; an image is served to its owner and to anyone
// who may read a note that refers to it and that the image's owner pasted it into (the link is
// recorded with the upload, naming the note). Text never links an image: not a save, not a
// restored version, not a reference someone writes to another account's image, so ids cannot
// be guessed or planted into view. Plain functions on the caller's pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}  // namespace qv::sql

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
// The image as `viewer` may load it: their own, or one linked to a note they may read whose
// body still refers to it. sql::kNoRows otherwise.
Result<NoteImage> GetReadableNoteImage(sql::Pool& db, std::string_view viewer, int64_t id);

// The image ids a note body refers to ("/api/notes/image/" and the id), ascending, each once.
std::vector<int64_t> noteImageRefs(std::string_view body);
// Records that `owner` pasted their image `imageID` into note `noteID`: from then on the note's
// readers may load it while the body refers to it. The owner must be able to edit the note
// ("not authorized" otherwise, the no-row error for a missing note); another account's image
// links nothing. Pasting again is success.
Status LinkPastedNoteImage(sql::Pool& db, std::string_view owner, int64_t noteID, int64_t imageID);
// Once, for stores from before the links: every note's references to its owner's images.
Status LinkPastedNoteImages(sql::Pool& db);

}  // namespace qv::store
