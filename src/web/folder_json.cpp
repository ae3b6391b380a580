#include "web/folder_json.hpp"

#include "util/time.hpp"

namespace qv::web {

nlohmann::ordered_json noteFolderJSON(const store::NoteFolder& f) {
    return nlohmann::ordered_json{{"id", f.ID},
                                  {"email", f.Email},
                                  {"name", f.Name},
                                  {"parent_id", f.ParentID},
                                  {"note_count", f.NoteCount},
                                  {"file_count", f.FileCount},
                                  {"created_at", formatRFC3339(f.CreatedAt)}};
}

}  // namespace qv::web
