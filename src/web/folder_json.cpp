/*
 * Turns a stored folder into the JSON object clients receive, and checks a folder id against an
 * account's folders, handing back a ready refusal or none.
 */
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

std::optional<Reply> unknownFolder(sql::Pool& db, std::string_view account, int64_t folder, std::string_view context) {
    if (folder == 0) return std::nullopt;
    auto known = store::accountHasFolder(db, account, folder);
    // A failed lookup must be told apart from a false answer, or a store error would be reported
    // as a missing folder.
    if (!known) return serverFailure(context, known.error());
    if (!*known) return Reply::jsonError(404, "Folder not found");
    return std::nullopt;
}

}  // namespace qv::web
