// The JSON form of a folder, which notes and files share: both list their items in the same
// folders.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "store/notes/note_folders.hpp"
#include "web/reply.hpp"

namespace qv::web {

nlohmann::ordered_json noteFolderJSON(const store::NoteFolder& f);

// 404 "Folder not found" when `folder` (0: none) is not one of the account's folders; a failed
// lookup is a serverFailure logged under `context`; none when the account has it.
std::optional<Reply> unknownFolder(sql::Pool& db, std::string_view account, int64_t folder, std::string_view context);

}  // namespace qv::web
