/*
 * Answers the HTTP requests of the notes page: it renders the page, reads and changes notes with
 * their versions, shares and labels, stores and serves pasted images, and turns uploaded files
 * into notes. Handlers that take a JSON body read its members first and check the reader's ok()
 * before any store call, so a malformed request changes nothing. Access is decided per caller: the
 * email from auth::GetEmail goes into the store calls, and several handlers turn the store's
 * Forbidden and not-found errors into 403 and 404. Create, Update and the import share storedBody,
 * which picks the body policy by the note's kind. The handler keeps no state but deps_, so no
 * request depends on an earlier one.
 */
#include "web/notes/notes_handlers.hpp"

#include <algorithm>
#include <cctype>

#include "auth/context.hpp"
#include "html/notes.hpp"
#include "http/multipart.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "importers/importable.hpp"
#include "notes/sheet_body.hpp"
#include "notes/sheet_preview.hpp"
#include "store/handle.hpp"
#include "store/mail/labels.hpp"
#include "store/notes/note_folders.hpp"
#include "store/notes/note_images.hpp"
#include "store/notes/note_labels.hpp"
#include "store/notes/note_shares.hpp"
#include "store/notes/notes.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/slug.hpp"
#include "util/text.hpp"
#include "web/notes/notes_json.hpp"
#include "web/notes/notes_request.hpp"

namespace qv::web {

namespace {

using namespace notesreq;
using nlohmann::ordered_json;

// CreateLabel fills this in before it validates the color, so the value must itself pass
// isHexColor.
constexpr std::string_view kDefaultLabelColor = "#6366f1";

// Accepts exactly "#" and six hex digits in either case: "#6366f1" passes, "#fff" fails on its
// length and "#12345g" on its last character. The size test comes first, so c[0] is not read from
// an empty view.
bool isHexColor(std::string_view c) {
    if (c.size() != 7 || c[0] != '#') return false;
    // isxdigit is undefined for negative values other than EOF, so a char above 0x7F has to become
    // unsigned before the call.
    for (char ch : c.substr(1))
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    return true;
}

// The body a note keeps: a sheet's is data and stays as sent; a note's passes the note policy.
std::string storedBody(std::string_view kind, std::string_view body) {
    // Only the exact word "sheet" skips the sanitizer; a further kind whose body is data would
    // need its own case here.
    if (kind == "sheet") return std::string(body);
    return html::SanitizeNoteBody(body);
}

// Types a browser shows as an image and never runs: only these are served inline.
bool servedInline(std::string_view contentType) {
    // Parameters, case and outer spaces do not count: "Image/PNG; x=1" becomes "image/png" and
    // matches, "image/svg+xml" does not. Without a ";" find gives npos, and substr then takes the
    // whole view.
    std::string type = text::toLowerASCII(text::trimSpace(contentType.substr(0, contentType.find(';'))));
    return type == "image/png" || type == "image/jpeg" || type == "image/gif" || type == "image/webp";
}

// Builds one record per label, keyed by the field names the page's template looks up; a key
// renamed here must be renamed there too.
tmpl::Value noteLabelsValue(const std::vector<store::NoteLabel>& labels) {
    std::vector<tmpl::Value> out;
    for (const auto& l : labels)
        out.push_back(tmpl::Value::record(
            {{"ID", l.ID}, {"Name", l.Name}, {"Slug", l.Slug}, {"Color", l.Color}, {"NoteCount", l.NoteCount}}));
    return tmpl::Value(std::move(out));
}

// A list in JSON for the page's scripts: the encoder escapes <, > and &, so it is safe inside
// a script element.
template <class T, class F>
tmpl::Value scriptJSON(const std::vector<T>& items, F&& form) {
    ordered_json list = ordered_json::array();
    for (const auto& item : items) list.push_back(form(item));
    return tmpl::Value::js(json::encode(list, {.trailingNewline = false}));
}

}  // namespace

std::string noteSlugify(std::string_view name) { return text::labelSlug(name); }

NotesHandler::NotesHandler(NotesDeps deps) : deps_(std::move(deps)) {}

// Returns shared ownership of the pool. Page, Update and others keep it in a local and run all
// their queries on that one pool; a call written with *db() holds the temporary pointer until the
// full expression ends.
std::shared_ptr<sql::Pool> NotesHandler::db() const { return deps_.store->pool(); }

// A visitor without an email is sent to /login with 303, which makes the browser follow with a
// GET. Notes and folders are required, so a failed query for either is a logged 500, while the two
// label lists are optional and stay empty when their query fails.
Result<Reply> NotesHandler::Page(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    if (email.empty()) return redirectReply(r, "/login", 303);
    const std::shared_ptr<sql::Pool> pool = db();
    const std::string label(r.query().get("label"));
    const std::string search(r.query().get("q"));
    // Zero means no folder filter, and a negative id is treated the same way. The label and search
    // filters apply in both branches.
    const int64_t folder = queryInt(r, "folder").value_or(0);
    auto notes = folder > 0 ? store::GetNotesInFolder(*pool, email, folder, label, search)
                            : store::GetNotes(*pool, email, label, search);
    if (!notes) {
        log::printf("[notes] GetNotes failed for {}: {}", email, notes.error().message);
        return Reply::plainError(500, "Failed to load notes");
    }
    auto folders = store::GetNoteFolders(*pool, email);
    if (!folders) {
        log::printf("[notes] GetNoteFolders failed for {}: {}", email, folders.error().message);
        return Reply::plainError(500, "Failed to load folders");
    }
    std::vector<store::NoteLabel> noteLabels;
    if (auto l = store::GetNoteLabels(*pool, email)) noteLabels = std::move(*l);
    std::vector<store::Label> labels;
    if (auto l = store::GetLabels(*pool, email)) labels = std::move(*l);
    // The page selects no note: its scripts do, from the lists below.
    std::string notesJSON = notesListJSON(*notes);
    // Taken before notesJSON is moved into the page values, because its size is unspecified
    // afterwards.
    const size_t contentSize = notesJSON.size();
    return pageReply(*deps_.shell, deps_.shellDeps, r, "notes",
                     {{"NotesJSON", tmpl::Value::js(std::move(notesJSON))},
                      {"NoteLabelsJSON", scriptJSON(noteLabels, noteLabelJSON)},
                      {"FoldersJSON", scriptJSON(*folders, noteFolderJSON)},
                      {"NoteLabels", noteLabelsValue(noteLabels)},
                      {"Labels", labelsValue(labels)},
                      {"LabelSlug", label},
                      {"CurrentLabelSlug", label}},
                     {.contentSizeHint = contentSize});
}

Result<Reply> NotesHandler::Create(http::Request& r) const {
    const ObjectBody body = readObjectBody(r, kNoteBodyLimit);
    if (!body.ok()) return bodyRefusal(body.status);
    web::Members m(body.value);
    const std::string title = m.text("title").value_or("");
    const std::string text = m.text("body").value_or("");
    // Any value other than "sheet", a missing one included, becomes "note", so a client cannot
    // store a third kind.
    const std::string kind = m.text("kind").value_or("") == "sheet" ? "sheet" : "note";
    const std::vector<int64_t> labelIDs = m.ids("label_ids").value_or(std::vector<int64_t>{});
    // The defaults above only count once ok() holds; checking it after the last read covers all
    // five members at once.
    if (!m.ok()) return Reply::jsonError(400, "Invalid request");

    std::string cleanTitle = html::SanitizeNoteTitle(title);
    const std::string cleanBody = storedBody(kind, text);
    // Judged on the sanitized texts, so a body that the policy reduces to white space counts as
    // empty. An empty title beside a body with content stays empty.
    if (cleanTitle.empty() && text::trimSpace(cleanBody).empty())
        cleanTitle = kind == "sheet" ? "Untitled sheet" : "Untitled note";
    // The folder is not checked here: the notes page creates at the top level or in its own folder.
    const int64_t folder = queryInt(r, "folder_id").value_or(0);
    // A reply from unknownFolder ends the request before a note is made.
    if (auto refused = unknownFolder(*db(), auth::GetEmail(r), folder, "[notes] Create")) return *refused;
    auto id = store::CreateNoteKind(*db(), auth::GetEmail(r), cleanTitle, cleanBody, kind, folder, labelIDs);
    if (!id) return serverFailure("[notes] Create", id.error());
    return Reply::json(200, ordered_json{{"id", *id}, {"kind", kind}, {"success", true}});
}

Result<Reply> NotesHandler::Get(http::Request& r) const {
    auto id = queryInt(r, "id");
    if (!id) return Reply::jsonError(400, "Invalid ID");
    auto note = store::GetNote(*db(), auth::GetEmail(r), *id);
    // Every GetNote error is answered as not found, whatever its cause.
    if (!note) return Reply::jsonError(404, "Note not found");
    return Reply::json(200, noteJSON(*note));
}

Result<Reply> NotesHandler::SheetPreview(http::Request& r) const {
    auto id = queryInt(r, "id");
    if (!id) return Reply::jsonError(400, "Invalid ID");
    auto note = store::GetNote(*db(), auth::GetEmail(r), *id);
    if (!note) return Reply::jsonError(404, "Note not found");
    if (note->Kind != "sheet") return Reply::jsonError(400, "Not a sheet");
    // A view into note->Body or, for a version, into an element of versions. Both owners are
    // declared at this level so that they outlive the preview call; with versions inside the if
    // block, the view would dangle.
    std::string_view body = note->Body;
    int64_t rows = kNoteSheetPreviewRows;
    std::vector<store::NoteVersion> versions;
    // Without a version, or with zero or a negative one, the current body is shown with up to 200
    // rows; a positive version is shown with up to 25.
    if (const int64_t version = queryInt(r, "version").value_or(0); version > 0) {
        auto listed = store::GetNoteVersions(*db(), auth::GetEmail(r), *id);
        if (!listed) return serverFailure("[notes] SheetPreview", listed.error());
        versions = std::move(*listed);
        // The version is sought in the list fetched for this note, so an id that is not in that
        // list answers 404.
        auto it = std::find_if(versions.begin(), versions.end(), [&](const auto& v) { return v.ID == version; });
        if (it == versions.end()) return Reply::jsonError(404, "Version not found");
        body = it->Body;
        rows = kNoteVersionPreviewRows;
    }
    auto html = notes::sheetXlsxPreview(body, rows);
    if (!html) return Reply::html("<div class=\"qv-sheet-preview-fallback\">Sheet preview unavailable</div>");
    return Reply::html(std::move(*html));
}

// Members that are not sent keep what the note has. Title and body are optionals for this reason:
// a missing title falls back to note->Title, while "" is a value of its own and goes through the
// title policy. The note is loaded first for these fallbacks and for its Kind, which selects the
// policy in storedBody.
Result<Reply> NotesHandler::Update(http::Request& r) const {
    const ObjectBody body = readObjectBody(r, kNoteBodyLimit);
    if (!body.ok()) return bodyRefusal(body.status);
    web::Members m(body.value);
    const int64_t id = m.id("id");
    const std::optional<std::string> title = m.text("title");
    const std::optional<std::string> text = m.text("body");
    const std::string session = m.text("session").value_or("");
    // Stays an optional all the way to UpdateNote, which keeps labels that were not sent apart
    // from an empty list; Create turns both into an empty list.
    const std::optional<std::vector<int64_t>> labelIDs = m.ids("label_ids");
    const std::string encoding = m.text("encoding").value_or("");
    if (!m.ok()) return Reply::jsonError(400, "Invalid request");
    // Zero stands for no id. The test follows ok(), so a malformed request is reported as invalid
    // and not as lacking an id.
    if (id == 0) return Reply::jsonError(400, "ID required");

    const std::string email = auth::GetEmail(r);
    const std::shared_ptr<sql::Pool> pool = db();
    auto note = store::GetNote(*pool, email, id);
    if (!note) return Reply::jsonError(404, "Note not found");

    const std::string newTitle = title ? html::SanitizeNoteTitle(*title) : note->Title;
    std::string newBody = note->Body;
    if (text) {
        if (encoding == "xlsx" && text->starts_with(notes::kSheetXLSXPrefix)) {
            // Called only to test that the payload decodes: the result is dropped and the text is
            // stored in its encoded form.
            if (!notes::DecodeSheetBody(*text)) return Reply::jsonError(400, "Malformed sheet payload");
            newBody = *text;
        } else {
            newBody = storedBody(note->Kind, *text);
        }
    }
    Status st = store::UpdateNote(*pool, email, id, newTitle, newBody, session, labelIDs);
    if (!st) {
        // A caller who may read but not edit gets past GetNote above; the refusal comes from
        // UpdateNote.
        if (st.error().is(ErrorKind::Forbidden)) return Reply::jsonError(403, "You can view but not edit this note");
        return serverFailure("[notes] Update", st.error());
    }
    return success();
}

Result<Reply> NotesHandler::Delete(http::Request& r) const {
    auto id = queryInt(r, "id");
    if (!id) return Reply::jsonError(400, "Invalid ID");
    Status st = store::DeleteNote(*db(), auth::GetEmail(r), *id);
    if (!st) {
        if (st.error().is(ErrorKind::Forbidden)) return Reply::jsonError(403, "Only the note owner can delete it");
        return serverFailure("[notes] Delete", st.error());
    }
    return successPlain();
}

Result<Reply> NotesHandler::Versions(http::Request& r) const {
    auto id = queryInt(r, "id");
    if (!id) return Reply::jsonError(400, "Invalid ID");
    auto versions = store::GetNoteVersions(*db(), auth::GetEmail(r), *id);
    // A note the caller may not see is not found, as Get answers it.
    if (!versions && (notFound(versions.error()) || versions.error().is(ErrorKind::Forbidden)))
        return Reply::jsonError(404, "Note not found");
    if (!versions) return serverFailure("[notes] Versions", versions.error());
    return Reply::json(200, ordered_json{{"versions", jsonListOrNull(*versions, noteVersionJSON)}});
}

Result<Reply> NotesHandler::RestoreVersion(http::Request& r) const {
    const ObjectBody body = readObjectBody(r, kNoteFormBodyLimit);
    if (!body.ok()) return bodyRefusal(body.status);
    web::Members m(body.value);
    const int64_t noteID = m.id("note_id");
    const int64_t versionID = m.id("version_id");
    if (!m.ok()) return Reply::jsonError(400, "Invalid request");
    // No note is loaded first, unlike in Update: this one call judges both ids and the caller's
    // rights, and its error kind selects 404, 403 or the general failure.
    Status st = store::RestoreNoteVersion(*db(), auth::GetEmail(r), noteID, versionID);
    if (!st) {
        if (notFound(st.error())) return Reply::jsonError(404, "Version not found");
        if (st.error().is(ErrorKind::Forbidden)) return Reply::jsonError(403, "You can view but not edit this note");
        return serverFailure("[notes] RestoreVersion", st.error());
    }
    return success();
}

Result<Reply> NotesHandler::Shares(http::Request& r) const {
    auto id = queryInt(r, "id");
    if (!id) return Reply::jsonError(400, "Invalid ID");
    const std::string email = auth::GetEmail(r);
    const std::shared_ptr<sql::Pool> pool = db();
    auto shares = store::GetNoteShares(*pool, email, *id);
    if (!shares) {
        if (shares.error().is(ErrorKind::Forbidden))
            return Reply::jsonError(403, "Only the note owner can manage sharing");
        if (notFound(shares.error())) return Reply::jsonError(404, "Note not found");
        return serverFailure("[notes] Shares", shares.error());
    }
    // Runs only after the share query has succeeded, so a caller who does not own the note gets
    // the 403 before the user list is read.
    auto users = store::GetSharableNoteUsers(*pool, email);
    if (!users) return serverFailure("[notes] Shares", users.error());
    // An empty user list goes out as null, not as [], so a reader of this reply has to accept both
    // null and an array.
    return Reply::json(200, ordered_json{{"shares", jsonListOrNull(*shares, noteShareJSON)},
                                         {"users", users->empty() ? ordered_json(nullptr) : ordered_json(*users)}});
}

// The list is built completely before the single store call, so one bad entry refuses the request
// with no share changed. If the body has no "shares" member the list stays empty, and that empty
// list still goes to SetNoteShares.
Result<Reply> NotesHandler::SetShares(http::Request& r) const {
    const ObjectBody body = readObjectBody(r, kNoteSharesBodyLimit);
    if (!body.ok()) return bodyRefusal(body.status);
    web::Members m(body.value);
    const int64_t id = m.id("id");
    std::vector<store::NoteShare> shares;
    if (const nlohmann::json* list = m.member("shares")) {
        if (!list->is_array()) return Reply::jsonError(400, "Invalid request");
        for (const auto& item : *list) {
            if (!item.is_object()) return Reply::jsonError(400, "Invalid request");
            web::Members s(item);
            store::NoteShare share;
            share.SharedWith = s.text("shared_with").value_or("");
            share.CanEdit = s.flag("can_edit");
            // Each entry has a reader of its own, whose errors do not show in m.ok(), so it has to
            // be checked inside the loop.
            if (!s.ok()) return Reply::jsonError(400, "Invalid request");
            shares.push_back(std::move(share));
        }
    }
    if (!m.ok()) return Reply::jsonError(400, "Invalid request");
    if (id == 0) return Reply::jsonError(400, "ID required");
    Status st = store::SetNoteShares(*db(), auth::GetEmail(r), id, shares);
    if (!st) {
        if (st.error().is(ErrorKind::Forbidden)) return Reply::jsonError(403, "Only the note owner can manage sharing");
        if (notFound(st.error())) return Reply::jsonError(404, "Note not found");
        return serverFailure("[notes] SetShares", st.error());
    }
    return success();
}

Result<Reply> NotesHandler::CreateLabel(http::Request& r) const {
    const ObjectBody body = readObjectBody(r, kNoteFormBodyLimit);
    if (!body.ok()) return bodyRefusal(body.status);
    web::Members m(body.value);
    const std::string name = m.text("name").value_or("");
    std::string color = m.text("color").value_or("");
    if (!m.ok()) return Reply::jsonError(400, "Invalid request");
    // Trimmed for this test only: " To Do " is passed to the store with its spaces, while its slug
    // becomes "to-do".
    if (text::trimSpace(name).empty()) return Reply::jsonError(400, "Name required");
    // The default goes in before the check, so leaving the color out is accepted and only a
    // non-empty malformed one is refused.
    if (color.empty()) color = kDefaultLabelColor;
    if (!isHexColor(color)) return Reply::jsonError(400, "Invalid color");
    const std::string slug = noteSlugify(name);
    auto id = store::CreateNoteLabel(*db(), auth::GetEmail(r), name, slug, color);
    if (!id) {
        // There is no lookup beforehand; a clash shows up as the error of the create call itself
        // and becomes 409.
        if (store::isDuplicateErr(id.error())) return Reply::jsonError(409, "Label already exists");
        return serverFailure("[notes] CreateLabel", id.error());
    }
    return Reply::json(200, ordered_json{{"id", *id}, {"slug", slug}, {"success", true}});
}

Result<Reply> NotesHandler::DeleteLabel(http::Request& r) const {
    auto id = queryInt(r, "id");
    if (!id) return Reply::jsonError(400, "Invalid ID");
    Status st = store::DeleteNoteLabel(*db(), auth::GetEmail(r), *id);
    if (!st) return serverFailure("[notes] DeleteLabel", st.error());
    return successPlain();
}

Result<Reply> NotesHandler::UploadImage(http::Request& r) const {
    // Measures the whole request, multipart framing included, so the largest image that passes is
    // a little under 32 MiB. It comes before parsing, so an oversized request is not taken apart
    // first.
    if (r.body->size() > kNoteImageUploadLimit) return Reply::jsonError(400, "Invalid upload (max 32MB)");
    auto form = http::parseMultipartForm(r);
    if (!form) return Reply::jsonError(400, "Invalid upload (max 32MB)");
    const http::FilePart* part = form->file("file");
    if (!part) return Reply::jsonError(400, "Missing file");
    auto bytes = part->read();
    // A length that differs from the part's size counts as a failed read, so a truncated image is
    // not stored.
    if (!bytes || bytes->size() != part->size) return Reply::jsonError(500, "Read failed");
    const std::string_view type = part->contentType();
    // Every image type is accepted, "image/svg+xml" too; ServeImage decides later which ones are
    // shown inline.
    if (!type.starts_with("image/")) return Reply::jsonError(400, "Only images can be pasted");
    // The note it is pasted into: the only act that lets that note's readers load the image.
    std::string_view noteText = form->values.get("note_id");
    // The form value wins over the query. With neither, noteID stays 0 and the image is linked to
    // no note, but a value that is sent must be a positive number: "abc", "0" and "-3" each give
    // 400.
    if (noteText.empty()) noteText = r.query().get("note_id");
    int64_t noteID = 0;
    if (!noteText.empty()) {
        auto parsed = text::parseInt64(noteText);
        if (!parsed || *parsed <= 0) return Reply::jsonError(400, "Invalid ID");
        noteID = *parsed;
    }
    const std::string email = auth::GetEmail(r);
    const std::shared_ptr<sql::Pool> pool = db();
    // Refuses before any image is written. The note or the caller's rights can still change before
    // the link is made, so the same two refusals are mapped again after the transaction.
    if (noteID != 0) {
        auto note = store::GetNote(*pool, email, noteID);
        if (!note) return Reply::jsonError(404, "Note not found");
        if (!note->CanEdit) return Reply::jsonError(403, "You can view but not edit this note");
    }
    // Both bounded to what the widest column takes on either engine.
    const std::string name = part->filename.empty() ? "pasted-image" : text::capFileName(part->filename);
    const std::string storedType(text::truncateUTF8(type, 255));
    // The image and its link to the note are stored together: a refused link keeps no image.
    bool linking = false;
    // The flag linking records which step failed. It turns true only once the image is created, so
    // a Forbidden or not-found error from the creation itself is not reported as a problem with
    // the note. The reset on entry keeps it right if the callback is run again.
    auto image = store::inOneTransaction(*pool, [&]() -> Result<store::StoredNoteImage> {
        linking = false;
        auto created = store::CreateNoteImage(*pool, email, name, storedType, *bytes);
        if (!created || noteID == 0) return created;
        linking = true;
        if (Status st = store::LinkPastedNoteImage(*pool, email, noteID, created->ID); !st) return st.error();
        return created;
    });
    if (!image) {
        if (linking && image.error().is(ErrorKind::Forbidden))
            return Reply::jsonError(403, "You can view but not edit this note");
        if (linking && notFound(image.error())) return Reply::jsonError(404, "Note not found");
        return serverFailure("[notes] UploadImage", image.error());
    }
    return Reply::json(
        200,
        ordered_json{{"id", image->ID}, {"url", "/api/notes/image/" + std::to_string(image->ID)}, {"success", true}});
}

Result<Reply> NotesHandler::ImportFiles(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    // Checked before the multipart form is parsed, so an upload without a signed-in user costs no
    // parsing.
    if (email.empty()) return Reply::jsonError(401, "Not signed in");
    auto form = http::parseMultipartForm(r);
    if (!form) return Reply::jsonError(400, "Invalid upload (max 32MB per file)");
    std::string_view folderText = form->values.get("folder_id");
    if (folderText.empty()) folderText = r.query().get("folder_id");
    // Text that is not a number counts as 0, which means no folder; "7" is looked up among the
    // caller's folders below.
    const int64_t folder = text::parseInt64(folderText).value_or(0);
    const std::shared_ptr<sql::Pool> pool = db();
    if (folder != 0) {
        auto folders = store::GetNoteFolders(*pool, email);
        bool mine = false;
        // If the folder query fails, mine stays false and the request is refused, so nothing is
        // imported into an unconfirmed folder.
        if (folders)
            for (const auto& f : *folders) mine = mine || f.ID == folder;
        if (!mine) return Reply::jsonError(400, "Folder not found");
    }
    ordered_json outcomes = ordered_json::array();
    // Parts under other field names are skipped, and a form with only such parts answers "No
    // files". A file that fails still adds its outcome, so a request in which every file fails is
    // a 200.
    for (const http::FilePart& part : form->files) {
        if (part.field != "files") continue;
        outcomes.push_back(importOne(*pool, email, part, folder));
    }
    if (outcomes.empty()) return Reply::jsonError(400, "No files");
    return Reply::json(200, ordered_json{{"outcomes", std::move(outcomes)}});
}

// The outcome starts with kind "error" and takes the real kind and note_id only after the note is
// saved, so each early return through fail already reports a failure and needs to add only its
// message.
nlohmann::ordered_json NotesHandler::importOne(sql::Pool& pool, const std::string& email, const http::FilePart& part,
                                               int64_t folder) const {
    ordered_json outcome{{"filename", part.filename}, {"kind", "error"}};
    auto fail = [&](std::string_view message) {
        outcome["error"] = message;
        return outcome;
    };
    // Tested on the recorded size before read(), so an oversized file is not read.
    if (part.size > kNoteImportFileLimit) return fail("file too large (max 32MB)");
    // The converter is chosen by file name; the content type sent with the part plays no role.
    const importers::ImportableType* type = importers::importableType(part.filename);
    if (!type) return fail(importers::kUnsupportedImport);
    auto bytes = part.read();
    if (!bytes || bytes->size() != part.size) return fail("read failed");
    auto body = importers::convertImport(*type, *bytes);
    if (!body) return fail(type->converter == importers::ImportConverter::Csv ? "invalid CSV" : body.error().message);
    // A sheet passes an empty view in place of its text, so its title can come only from the file
    // name; for a note, importTitle gets the converted body as well.
    const std::string title =
        html::SanitizeNoteTitle(importers::importTitle(part.filename, type->sheet ? std::string_view() : *body));
    const std::string kind = type->sheet ? "sheet" : "note";
    // Converted text goes through the same body policy as text sent to Create. The empty braces
    // mean no labels.
    auto id = store::CreateNoteKind(pool, email, title, storedBody(kind, *body), kind, folder, {});
    if (!id) return fail("save failed");
    outcome["kind"] = kind;
    outcome["note_id"] = *id;
    return outcome;
}

Result<Reply> NotesHandler::ServeImage(http::Request& r) const {
    constexpr std::string_view prefix = "/api/notes/image/";
    std::string_view rest = r.path;
    // "/api/notes/image/42" leaves "42". A path without the prefix is parsed whole, fails as a
    // number and answers 400.
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    auto id = text::parseInt64(rest);
    if (!id) return Reply::jsonError(400, "Invalid ID");
    auto image = store::GetReadableNoteImage(*db(), auth::GetEmail(r), *id);
    if (!image) return Reply::plainError(404, "Image not found");
    Reply reply;
    // An image stored without a type falls back to a generic binary one; since the empty type is
    // not in the inline list either, it is sent as an attachment.
    reply.headers.set("Content-Type", image->ContentType.empty() ? "application/octet-stream" : image->ContentType);
    // The reply depends on who asks, so "private" bars shared caches from keeping it; 86400
    // seconds let the caller's own browser reuse it for a day.
    reply.headers.set("Cache-Control", "private, max-age=86400");
    // Keeps the browser to the declared type. If it could guess another from the bytes, the choice
    // made by servedInline would not hold.
    reply.headers.set("X-Content-Type-Options", "nosniff");
    if (!servedInline(image->ContentType)) {
        // SVG and anything else a browser might run: a download in a sandbox, never a page of ours.
        reply.headers.set("Content-Disposition", "attachment");
        reply.headers.set("Content-Security-Policy", "sandbox");
    }
    // Moves the bytes out instead of copying them, so it comes last, after every use of image.
    reply.body = std::move(image->Content);
    return reply;
}

}  // namespace qv::web
