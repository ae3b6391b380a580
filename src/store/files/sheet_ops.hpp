// The co-editing log of file-area sheets: per file an append-only list of the engine's commands,
// numbered from 1 without gaps, and the log position each saved body already holds
// (sheet_snapshots). Plain functions on the caller's pool; the schema makes both tables at start.
// Rows are never updated or deleted, not even with their file.
//
// Appends of one process run one at a time (one mutex for all files), so a file's numbers rise
// strictly; two processes on one store can pick the same number, and the unique key on
// (file_id, seq) then refuses the later post as a whole. Errors are the database's, wrapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// One stored command; Command is the engine's command name, Params its raw JSON text.
struct SheetOp {
    int64_t Seq = 0;
    std::string Author;
    std::string Command;
    std::string Params;
};

// A command to append: its name and raw JSON parameter text.
struct SheetCommand {
    std::string Command;
    std::string Params;
};

// The widest name MariaDB's VARCHAR(128) holds, and the largest parameter text a post may carry.
inline constexpr size_t kSheetCommandNameMax = 128;
inline constexpr size_t kSheetParamsMax = 65536;
// SheetOpsSince's default and largest page.
inline constexpr int64_t kSheetOpsPage = 200;
inline constexpr int64_t kSheetOpsPageMax = 1000;

// Stores the commands with an empty name skipped (they take no number), all in one transaction:
// either every one is stored or none is. Returns the stored records in order; an empty list
// stores nothing and succeeds.
Result<std::vector<SheetOp>> AppendSheetOps(sql::Pool& db, int64_t fileID, std::string_view author,
                                            const std::vector<SheetCommand>& commands);
// The file's commands with seq above `after`, ascending, at most `limit` (outside 1..1000: 200).
Result<std::vector<SheetOp>> SheetOpsSince(sql::Pool& db, int64_t fileID, int64_t after, int64_t limit);
// The file's highest stored seq; 0 before its first command.
Result<int64_t> SheetOpsMaxSeq(sql::Pool& db, int64_t fileID);

// The log position the file's saved body holds: what the last save recorded, 0 when none did.
Result<int64_t> GetSheetSnapshotSeq(sql::Pool& db, int64_t fileID);
// Records it for the file's body just saved; replaces the earlier value.
Status SetSheetSnapshotSeq(sql::Pool& db, int64_t fileID, int64_t seq);

// MariaDB/MySQL: params becomes MEDIUMTEXT (TEXT holds 65,535 bytes, a post may carry 65,536).
// SQLite: nothing to do. For the one-time migration runner.
Status WidenSheetOpsParams(sql::Pool& db);

}  // namespace qv::store
