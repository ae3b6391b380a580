// What the files handlers share (not part of the module's interface): the lookups of an entry
// under the files' access rule (files/access.hpp), the reply to a refusal, the JSON forms of
// entries and shares, and the download's header values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/files/file_shares.hpp"
#include "store/files/user_files.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "web/reply.hpp"
#include "web/request_kit.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::web::files {

// The entry with its body for a viewer with read or edit access, IsOwner and CanEdit set;
// ErrFileNotFound without access, the store's error for a failed read.
Result<store::UserFile> fileFromID(sql::Pool& db, std::string_view email, int64_t id);
// The entry for a viewer with edit access, IsOwner and CanEdit set; otherwise the refusal of
// the rule: "File not found" (NotFound) without access or when the read fails, the read-only
// refusal (Forbidden) for a reader.
Result<store::UserFile> editableFile(sql::Pool& db, std::string_view email, int64_t id);

// A refusal of the access rule as its reply: {"error":message}, 403 for Forbidden, else 404.
Reply refusalReply(const Error& refusal);

nlohmann::ordered_json userFileJSON(const store::UserFile& f);
// The same entry written straight into a reply (lists of thousands).
void writeUserFile(json::Writer& out, const store::UserFile& f);
nlohmann::ordered_json fileShareJSON(const store::FileShare& s);

}  // namespace qv::web::files
