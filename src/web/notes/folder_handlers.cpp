// The folder routes of NotesHandler: one tree per account, holding its notes and its files.
// The store's own refusals (a name it will not take, a move into a folder's own subtree, a
// parent that is not the account's) are 400 with its message; an unknown folder or note is
// 404 with a plain message; anything else is a server failure whose cause is logged.
#include "auth/context.hpp"
#include "store/handle.hpp"
#include "store/notes/note_folders.hpp"
#include "util/text.hpp"
#include "web/notes/notes_handlers.hpp"
#include "web/notes/notes_json.hpp"
#include "web/notes/notes_request.hpp"

namespace qv::web {

namespace {

using namespace notesreq;
using nlohmann::ordered_json;

constexpr std::string_view kNameExists = "A folder with that name already exists";
constexpr std::string_view kFolderNotFound = "Folder not found";
// The store's refusals of a folder name or parent pass on as they stand (400).
Reply folderNameRefusal(std::string_view context, const Error& e) {
    // These texts select the store errors that are the caller's to correct, so rewording one in
    // the store means changing it here.
    return storeRefusal(context, e, 400, {"folder name required", "folder name too long", "parent folder not found"});
}

// The body's members when it decodes; none for an undecodable body (also a 413 reply).
struct FolderForm {
    // When set, the handlers return it before they touch the store.
    std::optional<Reply> refusal;
    // Zero is what the handlers treat as a missing id or note_id. parentID and folderID are passed
    // on even when zero, for the store to judge.
    int64_t id = 0, parentID = 0, noteID = 0, folderID = 0;
    std::string name;
};

// One reader serves all the routes that take a body; each route uses the members it needs and
// supplies the message for a body that does not decode.
FolderForm readFolderForm(const http::Request& r, std::string_view undecodable) {
    FolderForm f;
    const ObjectBody body = readObjectBody(r, kNoteFormBodyLimit);
    if (!body.ok()) {
        f.refusal = bodyRefusal(body.status, undecodable);
        return f;
    }
    web::Members m(body.value);
    f.id = m.id("id");
    f.parentID = m.id("parent_id");
    f.noteID = m.id("note_id");
    f.folderID = m.id("folder_id");
    // A missing name becomes empty, and the blank checks of create and rename then refuse it.
    f.name = m.text("name").value_or("");
    // Asked once after all the reads, so the verdict also covers members that the calling route
    // does not use.
    if (!m.ok()) f.refusal = Reply::jsonError(400, undecodable);
    return f;
}

}  // namespace

Result<Reply> NotesHandler::FoldersList(http::Request& r) const {
    auto folders = store::GetNoteFolders(*db(), auth::GetEmail(r));
    if (!folders) return Reply::jsonError(500, "Failed to list folders");
    return Reply::json(200, ordered_json{{"folders", jsonListOrNull(*folders, noteFolderJSON)}});
}

Result<Reply> NotesHandler::FoldersCreate(http::Request& r) const {
    FolderForm f = readFolderForm(r, "Name required");
    if (f.refusal) return *f.refusal;
    // The trimmed name is both stored and echoed: "  Work " is created and answered as "Work".
    const std::string name = text::trimSpace(f.name);
    if (name.empty()) return Reply::jsonError(400, "Name required");
    auto id = store::CreateNoteFolder(*db(), auth::GetEmail(r), name, f.parentID);
    if (!id) {
        // Tested before the refusal list, which does not contain this case; a duplicate name is a
        // conflict (409), not a malformed request.
        if (store::IsFolderNameExists(id.error())) return Reply::jsonError(409, kNameExists);
        return folderNameRefusal("[notes] FoldersCreate", id.error());
    }
    return Reply::json(200, ordered_json{{"id", *id}, {"name", name}, {"success", true}});
}

Result<Reply> NotesHandler::FoldersRename(http::Request& r) const {
    FolderForm f = readFolderForm(r, "ID and name required");
    if (f.refusal) return *f.refusal;
    // The trimmed copy serves the blank test alone; unlike in create, the name goes to the store
    // as it was sent.
    if (f.id == 0 || text::trimSpace(f.name).empty()) return Reply::jsonError(400, "ID and name required");
    Status st = store::RenameNoteFolder(*db(), auth::GetEmail(r), f.id, f.name);
    if (!st) {
        if (store::IsFolderNameExists(st.error())) return Reply::jsonError(409, kNameExists);
        // An unknown folder is singled out before the name refusals, so it gets 404 and not one of
        // their 400 answers.
        if (notFound(st.error())) return Reply::jsonError(404, kFolderNotFound);
        // A name the store will not take is the caller's to change, not a server failure.
        return folderNameRefusal("[notes] FoldersRename", st.error());
    }
    return successPlain();
}

Result<Reply> NotesHandler::FoldersDelete(http::Request& r) const {
    FolderForm f = readFolderForm(r, "ID required");
    if (f.refusal) return *f.refusal;
    // A body without an id stops here, so the store is not asked to delete folder 0.
    if (f.id == 0) return Reply::jsonError(400, "ID required");
    Status st = store::DeleteNoteFolder(*db(), auth::GetEmail(r), f.id);
    // Deleting involves no name or parent, so there is no refusal list: what is not "not found" is
    // a server failure.
    if (!st && notFound(st.error())) return Reply::jsonError(404, kFolderNotFound);
    if (!st) return serverFailure("[notes] FoldersDelete", st.error());
    return successPlain();
}

Result<Reply> NotesHandler::NoteSetFolder(http::Request& r) const {
    FolderForm f = readFolderForm(r, "note_id required");
    if (f.refusal) return *f.refusal;
    if (f.noteID == 0) return Reply::jsonError(400, "note_id required");
    // The folder id is not checked here, so a request without folder_id reaches the store with 0.
    Status st = store::SetNoteFolder(*db(), auth::GetEmail(r), f.noteID, f.folderID);
    if (!st) {
        // The error kinds are tested one by one because a missing note (NoRows) and a missing
        // folder (NotFound) need different messages, and a note of someone else is a 403.
        if (st.error().is(ErrorKind::Forbidden)) return Reply::jsonError(403, "Only the note owner can move it");
        if (st.error().is(ErrorKind::NoRows)) return Reply::jsonError(404, "Note not found");
        if (st.error().is(ErrorKind::NotFound)) return Reply::jsonError(404, kFolderNotFound);
        return serverFailure("[notes] NoteSetFolder", st.error());
    }
    return successPlain();
}

Result<Reply> NotesHandler::FoldersTree(http::Request& r) const {
    auto folders = store::GetNoteFolders(*db(), auth::GetEmail(r));
    if (!folders) return Reply::jsonError(500, "Failed to list folders");
    // The tree is assembled in memory from the same flat list that FoldersList returns, with no
    // second query.
    return Reply::json(200,
                       ordered_json{{"tree", jsonListOrNull(store::BuildNoteFolderTree(*folders), folderTreeJSON)}});
}

Result<Reply> NotesHandler::FoldersMove(http::Request& r) const {
    FolderForm f = readFolderForm(r, "ID required");
    if (f.refusal) return *f.refusal;
    if (f.id == 0) return Reply::jsonError(400, "ID required");
    Status st = store::MoveNoteFolder(*db(), auth::GetEmail(r), f.id, f.parentID);
    // This is about the folder being moved. An unknown target parent arrives as a store message
    // and is matched below: an unknown id gives 404, an unknown parent_id gives 400.
    if (!st && notFound(st.error())) return Reply::jsonError(404, kFolderNotFound);
    if (!st)
        return storeRefusal("[notes] FoldersMove", st.error(), 400,
                            {"cannot move a folder into", "parent folder not found"});
    return success();
}

Result<Reply> NotesHandler::FoldersDeleteTree(http::Request& r) const {
    FolderForm f = readFolderForm(r, "ID required");
    if (f.refusal) return *f.refusal;
    if (f.id == 0) return Reply::jsonError(400, "ID required");
    // Same checks and answers as FoldersDelete up to here; the difference lies in the store call,
    // which takes the folder's tree.
    Status st = store::DeleteNoteFolderTree(*db(), auth::GetEmail(r), f.id);
    if (!st && notFound(st.error())) return Reply::jsonError(404, kFolderNotFound);
    if (!st) return serverFailure("[notes] FoldersDeleteTree", st.error());
    return success();
}

}  // namespace qv::web
