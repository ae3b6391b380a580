// Files written whole: a temporary file beside the target with the final mode, synced, then
// moved into place, so readers see the old file or the new one and never a part of it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv {

// Whether a write waits for the disk before the file gets its name. Unsynced: readers still see
// the old file or the new one, but a machine that goes down before the kernel has written the
// bytes back may leave the name holding an empty or partial file. For files worthless after a
// restart, or that the caller syncs (syncToDisk) before anything depends on them.
enum class Durability { Synced, Unsynced };

// Replaces path (or creates it). Errors: "<step> <path>: <cause>".
Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode,
                       Durability durability = Durability::Synced);

// Creates path only when nothing is there yet (link() refuses an existing name where rename()
// would replace it): an existing file is an error of kind ErrorKind::Exists and stays untouched.
Status createFileAtomic(const std::string& path, std::string_view content, mode_t mode,
                        Durability durability = Durability::Synced);

// Puts a file written Unsynced on the disk: its bytes, then the folder entry that names it.
// Errors: "sync <path>: <cause>".
Status syncToDisk(const std::string& path);

// The bytes of a file to be, read in pieces: up to n bytes at offset, fewer only at the end.
struct ContentSource {
    uint64_t size = 0;
    std::function<Result<size_t>(uint64_t offset, char* out, size_t n)> readAt;
    // An unnamed temporary file (O_TMPFILE) that holds exactly these bytes, or -1. When it
    // sits on the target's file system it is given the target's name as it is, and the bytes
    // are never copied.
    int unnamedFd = -1;
};

// createFileAtomic for content that is not in memory: copied in pieces (or linked, above),
// synced, then given its name.
Status createFileFrom(const std::string& path, const ContentSource& content, mode_t mode);

}  // namespace qv
