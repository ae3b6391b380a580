// The records of the notes store as one viewer reads them. Shared, OwnerEmail, CanEdit and
// IsOwner depend on the viewer the record was read for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/time.hpp"

namespace qv::store {

struct NoteLabel {
    int64_t ID = 0;
    std::string Email;  // the label's owner
    std::string Name;
    std::string Slug;
    std::string Color;
    int64_t NoteCount = 0;  // filled by GetNoteLabels only
};

struct Note {
    int64_t ID = 0;
    std::string Email;  // owner
    std::string Title;
    std::string Body;
    std::string Kind;               // "note" or "sheet"
    int64_t FolderID = 0;           // 0: no folder
    std::vector<NoteLabel> Labels;  // by name
    Time CreatedAt{};
    Time UpdatedAt{};
    int64_t VersionCount = 0;
    bool Shared = false;     // at least one share row
    std::string OwnerEmail;  // GetNote only, for a viewer who is not the owner
    bool CanEdit = false;
    bool IsOwner = false;
    bool Pinned = false;  // not sent: only the guide note is pinned
};

struct NoteVersion {
    int64_t ID = 0;
    int64_t NoteID = 0;
    std::string Title;
    std::string Body;
    std::string Session;
    Time CreatedAt{};
};

struct NoteShare {
    int64_t NoteID = 0;
    std::string SharedWith;  // a lower-cased address, or "*" for every account
    bool CanEdit = false;
    Time CreatedAt{};
};

}  // namespace qv::store
