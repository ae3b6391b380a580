// The JSON form of a folder, which notes and files share: both list their items in the same
// folders.
#pragma once

#include <nlohmann/json.hpp>

#include "store/notes/note_folders.hpp"

namespace qv::web {

nlohmann::ordered_json noteFolderJSON(const store::NoteFolder& f);

}  // namespace qv::web
