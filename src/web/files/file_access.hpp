// What the files handlers share (not part of the module's interface): the access-checked
// lookups of an entry, the JSON forms of entries and shares, and the download's header values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/handler.hpp"
#include "web/request_kit.hpp"
#include "store/files/file_shares.hpp"
#include "store/files/user_files.hpp"
#include "store/files/user_files_table.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::web::files {

// The entry with its body for a viewer with read or edit access, IsOwner and CanEdit set;
// ErrFileNotFound without access, the store's error for a failed read.
Result<store::UserFile> fileFromID(sql::Pool& db, std::string_view email, int64_t id);
// The entry for a viewer with edit access; otherwise none, the refusal written: 404 "File not
// found" without access, 403 "Read-only: shared by the owner without edit rights" for a reader.
std::optional<store::UserFile> enforceFileEdit(sql::Pool& db, std::string_view email, http::ResponseWriter& w,
                                               int64_t id);

// {"error":message} through the plain error writer.
void jsonError(http::ResponseWriter& w, int status, std::string_view message);
void jsonReply(http::ResponseWriter& w, const nlohmann::ordered_json& value);

nlohmann::ordered_json userFileJSON(const store::UserFile& f);
// The same entry written straight into a reply (lists of thousands).
void writeUserFile(json::Writer& out, const store::UserFile& f);
nlohmann::ordered_json fileShareJSON(const store::FileShare& s);

// The name with every '"', '\' and control character removed.
std::string sanitizeFilename(std::string_view name);
// attachment; filename="<sanitized>"; filename*=UTF-8''<percent-encoded name>
std::string contentDisposition(std::string_view name);

}  // namespace qv::web::files
