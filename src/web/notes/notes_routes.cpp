/*
 * Builds the table that ties each notes URL to a method of one shared NotesHandler. Two small
 * lambdas fill in the fields the rows have in common, so a row states just its pattern, its method
 * and whether it changes data. The two rows that take uploads also get a body limit of their own
 * before they join the list.
 */
#include "web/notes/notes_routes.hpp"

namespace qv::web {

std::vector<Registration> notesRoutes(std::shared_ptr<const NotesHandler> h) {
    using H = NotesHandler;
    // For rows registered without the changes-data flag, so GET and HEAD get through to the
    // handler.
    auto read = [&](std::string pattern, RouteHandler handler) {
        return Registration{std::move(pattern), Guard::Session, DelegatedUse::None, false, false, std::move(handler)};
    };
    // The same row with the first flag true, which makes the route answer GET and HEAD with 405. A
    // new route that changes data belongs here.
    auto write = [&](std::string pattern, RouteHandler handler) {
        return Registration{std::move(pattern), Guard::Session, DelegatedUse::None, true, false, std::move(handler)};
    };
    std::vector<Registration> rows;
    rows.push_back(read("/notes", bindMethod(h, &H::Page)));
    rows.push_back(write("/api/notes/create", bindMethod(h, &H::Create)));
    rows.push_back(read("/api/notes/get", bindMethod(h, &H::Get)));
    rows.push_back(read("/api/notes/sheet-preview", bindMethod(h, &H::SheetPreview)));
    rows.push_back(write("/api/notes/update", bindMethod(h, &H::Update)));
    rows.push_back(write("/api/notes/delete", bindMethod(h, &H::Delete)));
    rows.push_back(read("/api/notes/versions", bindMethod(h, &H::Versions)));
    rows.push_back(write("/api/notes/restore-version", bindMethod(h, &H::RestoreVersion)));
    rows.push_back(read("/api/notes/shares", bindMethod(h, &H::Shares)));
    rows.push_back(write("/api/notes/set-shares", bindMethod(h, &H::SetShares)));
    rows.push_back(write("/api/notes/labels/create", bindMethod(h, &H::CreateLabel)));
    rows.push_back(write("/api/notes/labels/delete", bindMethod(h, &H::DeleteLabel)));
    rows.push_back(read("/api/notes/folders", bindMethod(h, &H::FoldersList)));
    rows.push_back(write("/api/notes/folders/create", bindMethod(h, &H::FoldersCreate)));
    rows.push_back(write("/api/notes/folders/rename", bindMethod(h, &H::FoldersRename)));
    rows.push_back(write("/api/notes/folders/delete", bindMethod(h, &H::FoldersDelete)));
    rows.push_back(write("/api/notes/set-folder", bindMethod(h, &H::NoteSetFolder)));
    rows.push_back(read("/api/notes/folders/tree", bindMethod(h, &H::FoldersTree)));
    rows.push_back(write("/api/notes/folders/move", bindMethod(h, &H::FoldersMove)));
    rows.push_back(write("/api/notes/folders/delete-tree", bindMethod(h, &H::FoldersDeleteTree)));
    // Kept as a local first, because the limit has to be set before push_back moves the row away.
    Registration upload = write("/api/notes/image", bindMethod(h, &H::UploadImage));
    upload.options.maxBodyBytes = kNoteImageRouteBodyLimit;
    rows.push_back(std::move(upload));
    // Differs from the upload pattern above just by the trailing slash, so the two must stay
    // separate rows.
    rows.push_back(read("/api/notes/image/", bindMethod(h, &H::ServeImage)));
    Registration import = write("/api/notes/import", bindMethod(h, &H::ImportFiles));
    import.options.maxBodyBytes = kNoteImportRequestLimit;
    rows.push_back(std::move(import));
    return rows;
}

}  // namespace qv::web
