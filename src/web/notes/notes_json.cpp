/*
 * Turns notes, labels, versions, shares and folder trees into JSON. A note has two encoders:
 * noteJSON builds an object for a single reply, while writeNote streams the same fields into the
 * text buffer that notesListJSON reserves for a whole list. The two must keep the same keys, order
 * and rules for leaving fields out, or a note would look different in the list and on its own.
 */
#include "web/notes/notes_json.hpp"

#include "util/json.hpp"
#include "util/time.hpp"

namespace qv::web {

using nlohmann::ordered_json;

ordered_json noteLabelJSON(const store::NoteLabel& l) {
    return ordered_json{{"id", l.ID},     {"email", l.Email}, {"name", l.Name},
                        {"slug", l.Slug}, {"color", l.Color}, {"note_count", l.NoteCount}};
}

// Empty labels, a zero version count and an empty owner are left out, so a reader must take a
// missing key as none. ordered_json writes keys in the order they are added here.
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

// The streamed twin of noteLabelJSON; a field added to one belongs in the other.
void writeNoteLabel(json::Writer& out, const store::NoteLabel& l) {
    out.beginObject();
    out.key("id").number(l.ID).key("email").string(l.Email).key("name").string(l.Name);
    out.key("slug").string(l.Slug).key("color").string(l.Color).key("note_count").number(l.NoteCount);
    out.endObject();
}

void writeNote(json::Writer& out, const store::Note& n) {
    out.beginObject();
    out.key("id").number(n.ID).key("email").string(n.Email).key("title").string(n.Title);
    out.key("body").string(n.Body).key("kind").string(n.Kind).key("folder_id").number(n.FolderID);
    if (!n.Labels.empty()) {
        out.key("labels").beginArray();
        for (const auto& l : n.Labels) writeNoteLabel(out, l);
        out.endArray();
    }
    out.key("created_at").string(formatRFC3339(n.CreatedAt));
    out.key("updated_at").string(formatRFC3339(n.UpdatedAt));
    if (n.VersionCount != 0) out.key("version_count").number(n.VersionCount);
    out.key("shared").boolean(n.Shared);
    if (!n.OwnerEmail.empty()) out.key("owner_email").string(n.OwnerEmail);
    out.key("can_edit").boolean(n.CanEdit).key("is_owner").boolean(n.IsOwner);
    out.endObject();
}

std::string notesListJSON(const std::vector<store::Note>& notes) {
    // Sized once from the texts: a page of thousands of notes is megabytes, and every regrowth
    // is a fresh buffer to fault in and copy.
    size_t size = 2;
    // A note with a 1600-byte body, 50 bytes of other texts and two labels adds 256 + 1650 + 100 +
    // 320 = 2326 bytes. This is only an estimate for reserve: a text that needs more escaping
    // makes the string grow but does not change the result.
    for (const auto& n : notes) {
        size += 256 + n.Email.size() + n.Title.size() + n.Body.size() + n.Kind.size() + n.OwnerEmail.size();
        size += n.Body.size() / 16 + n.Labels.size() * 160;
    }
    std::string text;
    text.reserve(size);
    json::Writer out(text);
    out.beginArray();
    for (const auto& n : notes) writeNote(out, n);
    out.endArray();
    return text;
}

ordered_json noteVersionJSON(const store::NoteVersion& v) {
    return ordered_json{{"id", v.ID},     {"note_id", v.NoteID},  {"title", v.Title},
                        {"body", v.Body}, {"session", v.Session}, {"created_at", formatRFC3339(v.CreatedAt)}};
}

ordered_json noteShareJSON(const store::NoteShare& s) {
    return ordered_json{{"note_id", s.NoteID},
                        {"shared_with", s.SharedWith},
                        {"can_edit", s.CanEdit},
                        {"created_at", formatRFC3339(s.CreatedAt)}};
}

// Each child passes through this same function, so the nesting of the JSON and the depth of the
// calls follow the folder tree; "children" comes after the folder's own keys.
ordered_json folderTreeJSON(const store::FolderTreeEntry& e) {
    ordered_json j = noteFolderJSON(e.Folder);
    j["children"] = jsonListOrNull(e.Children, folderTreeJSON);
    return j;
}

}  // namespace qv::web
