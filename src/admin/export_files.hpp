// Export files on disk: adopting the exports an earlier version recorded by a path relative to
// its working folder, and telling whether a record's file is still there.
#pragma once

#include <cstdint>
#include <string>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}
namespace qv::store {
struct Backup;
}

namespace qv::admin {

inline constexpr std::string_view kExportUnavailable = "unavailable";
inline constexpr std::string_view kExportGoneText = "Export file is no longer available on the server.";

// Each completed export recorded with a relative path ("./exports/…") whose file is found from
// `workDir` is moved into `exportsDir` (owner-only, under its own name, or with "-<id>" added
// when that name is taken) and recorded there, so it downloads wherever the program runs next.
// One that is not found is left as it is (a later start from its folder still adopts it).
// Failures of single records are logged; returns how many were moved.
Result<int64_t> AdoptRelativeExports(sql::Pool& pool, const std::string& exportsDir, const std::string& workDir);

// Whether a completed record's file can no longer be found: listed as "unavailable".
bool ExportFileGone(const store::Backup& record);

}  // namespace qv::admin
