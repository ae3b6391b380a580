// The JSON forms of the notes records, members in declared order, times in RFC 3339. An empty
// list that the API sends as null is null here too.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/notes/note_folders.hpp"
#include "store/notes/note_records.hpp"
#include "web/folder_json.hpp"

namespace qv::json {
class Writer;
}

namespace qv::web {

// labels, version_count and owner_email are left out when empty or 0.
nlohmann::ordered_json noteJSON(const store::Note& n);
// The same texts as json::encode of noteJSON / noteLabelJSON, written straight into out.
void writeNote(json::Writer& out, const store::Note& n);
void writeNoteLabel(json::Writer& out, const store::NoteLabel& l);
// The notes as a JSON array ("[]" when empty), as json::encode would write noteJSON's list.
std::string notesListJSON(const std::vector<store::Note>& notes);
nlohmann::ordered_json noteVersionJSON(const store::NoteVersion& v);
nlohmann::ordered_json noteLabelJSON(const store::NoteLabel& l);
nlohmann::ordered_json noteShareJSON(const store::NoteShare& s);
// The folder's members, then children (null without any).
nlohmann::ordered_json folderTreeJSON(const store::FolderTreeEntry& e);

// A list of records in their JSON form; null when empty.
template <class T, class F>
nlohmann::ordered_json jsonListOrNull(const std::vector<T>& items, F&& form) {
    if (items.empty()) return nullptr;
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : items) out.push_back(form(item));
    return out;
}

}  // namespace qv::web
