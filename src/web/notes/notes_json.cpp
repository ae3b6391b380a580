#include "web/notes/notes_json.hpp"

#include "util/time.hpp"

namespace qv::web {

using nlohmann::ordered_json;

ordered_json noteLabelJSON(const store::NoteLabel& l) {
    return ordered_json{{"id", l.ID},     {"email", l.Email}, {"name", l.Name},
                        {"slug", l.Slug}, {"color", l.Color}, {"note_count", l.NoteCount}};
}

ordered_json noteJSON(const store::Note& n) {
    ordered_json j{{"id", n.ID},     {"email", n.Email}, {"title", n.Title},
                   {"body", n.Body}, {"kind", n.Kind},   {"folder_id", n.FolderID}};
    if (!n.Labels.empty()) j["labels"] = jsonListOrNull(n.Labels, noteLabelJSON);
    j["created_at"] = formatRFC3339(n.CreatedAt);
    j["updated_at"] = formatRFC3339(n.UpdatedAt);
    if (n.VersionCount != 0) j["version_count"] = n.VersionCount;
    j["shared"] = n.Shared;
    if (!n.OwnerEmail.empty()) j["owner_email"] = n.OwnerEmail;
    j["can_edit"] = n.CanEdit;
    j["is_owner"] = n.IsOwner;
    return j;
}

ordered_json noteVersionJSON(const store::NoteVersion& v) {
    return ordered_json{{"id", v.ID},     {"note_id", v.NoteID},   {"title", v.Title},
                        {"body", v.Body}, {"session", v.Session}, {"created_at", formatRFC3339(v.CreatedAt)}};
}

ordered_json noteShareJSON(const store::NoteShare& s) {
    return ordered_json{{"note_id", s.NoteID},
                        {"shared_with", s.SharedWith},
                        {"can_edit", s.CanEdit},
                        {"created_at", formatRFC3339(s.CreatedAt)}};
}

ordered_json noteFolderJSON(const store::NoteFolder& f) {
    return ordered_json{{"id", f.ID},
                        {"email", f.Email},
                        {"name", f.Name},
                        {"parent_id", f.ParentID},
                        {"note_count", f.NoteCount},
                        {"file_count", f.FileCount},
                        {"created_at", formatRFC3339(f.CreatedAt)}};
}

ordered_json folderTreeJSON(const store::FolderTreeEntry& e) {
    ordered_json j = noteFolderJSON(e.Folder);
    j["children"] = jsonListOrNull(e.Children, folderTreeJSON);
    return j;
}

}  // namespace qv::web
