/*
 * Serves the files pages and the JSON operations on stored entries. A handler reads its input,
 * takes the caller's address from the request, settles access through fileFromID, editableFile or
 * the store call itself, and only then reads or changes the entry. Entries come in three forms:
 * "doc" and "sheet" keep their content in the entry's body, an upload keeps it in a file. Document
 * bodies are cleaned before storing, while a sheet's body is saved together with its position in
 * the command log. Handlers share no changing state, only the dependencies given at construction.
 */
#include "web/files/files_handlers.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "files/access.hpp"
#include "html/html.hpp"
#include "html/notes.hpp"
#include "http/file_stream.hpp"
#include "http/multipart.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "importers/importable.hpp"
#include "notes/sheet_body.hpp"
#include "notes/sheet_preview.hpp"
#include "store/files/file_shares.hpp"
#include "store/files/sheet_ops.hpp"
#include "store/handle.hpp"
#include "store/notes/note_folders.hpp"
#include "store/notes/note_shares.hpp"
#include "tmpl/template.hpp"
#include "util/content_disposition.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web/files/file_access.hpp"
#include "web/folder_json.hpp"

namespace qv::web {

namespace {

using namespace files;
using nlohmann::ordered_json;

constexpr std::string_view kEmptyPreview = "<table class=\"qv-sheet-preview\"></table>";
constexpr std::string_view kNotConvertible = "This file type cannot be converted (use .md .txt .docx .csv .xlsx)";
constexpr std::string_view kOwnerShares = "Only the file owner can manage sharing";

// Create, Update and Convert each pass a "doc" body through here before the store sees it. A new
// route that stores documents must do the same. Sheet bodies must not come here, as they are data
// and not HTML.
std::string documentBody(std::string_view body) { return html::Sanitize(html::documentPolicy(), body); }

// The content type an upload is stored with: its own, unless that says nothing.
std::string uploadContentType(std::string_view own, std::string_view filename) {
    // The sender's type wins over the extension: "a.md" sent as application/octet-stream, or with
    // no type, becomes text/plain, but "a.md" sent as text/html stays text/html. Download later
    // sends whatever was stored here.
    if (!own.empty() && own != "application/octet-stream") return std::string(own);
    const std::string ext = importers::fileExtension(filename);
    if (ext == ".md" || ext == ".markdown" || ext == ".txt") return "text/plain; charset=utf-8";
    if (ext == ".csv") return "text/csv";
    if (ext == ".pdf") return "application/pdf";
    if (ext == ".png") return "image/png";
    if (ext == ".gif") return "image/gif";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".zip") return "application/zip";
    if (ext == ".docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    if (ext == ".xlsx") return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    return "application/octet-stream";
}

// The name a rename or save asks for: trimmed, one trailing ".<ext>" removed.
std::string requestedName(std::string_view raw, const std::string& ext) {
    // With ext "docx", "report.docx" becomes "report" (11 characters less 4 for the extension and
    // 1 for the dot). Only one suffix goes, so "a.docx.docx" becomes "a.docx", and the match is
    // case-sensitive. A bare ".docx" leaves an empty name, which callers must check for. The
    // extension is dropped because Download appends it again.
    std::string name = text::trimSpace(raw);
    if (!ext.empty() && name.ends_with("." + ext)) name.resize(name.size() - ext.size() - 1);
    return name;
}

// One line of the conversion table: extensions in lower case with their dot, the one kind they may
// become, and the message for a request that asks for another kind.
struct ConvertRule {
    std::vector<std::string_view> exts;
    std::string_view kind;
    std::string_view mismatch;
};

// Returns null for an extension without a rule. The result points into a static table that is not
// changed after it is built, so it stays valid and the caller must not free it.
const ConvertRule* convertRule(std::string_view ext) {
    static const std::vector<ConvertRule> rules = {
        {{".md", ".markdown", ".txt"}, "doc", ".md/.txt convert to doc"},
        {{".docx"}, "doc", ".docx converts to doc"},
        {{".csv"}, "sheet", ".csv converts to sheet"},
        {{".xlsx"}, "sheet", ".xlsx converts to sheet"},
    };
    for (const auto& rule : rules)
        for (auto e : rule.exts)
            if (e == ext) return &rule;
    return nullptr;
}

// The log position the sheet body just saved holds: the one the saving page names (never past
// the highest stored number), else the highest stored number now. Without it a later opening
// would replay commands the body already holds, so a failure fails the save.
Status recordSheetSnapshot(sql::Pool& db, int64_t id, std::optional<int64_t> named) {
    // Must run in the transaction that saves the body, as Update does, so that body and position
    // change together.
    auto highest = store::SheetOpsMaxSeq(db, id);
    if (!highest) return highest.error();
    // With 40 as the highest number, a named 37 stays 37, so commands 38 to 40 are still replayed;
    // 55 becomes 40, -3 becomes 0, and no name gives 40. std::clamp needs its lower bound not
    // above the upper one, so the highest number must not be negative.
    const int64_t seq = named ? std::clamp<int64_t>(*named, 0, *highest) : *highest;
    return store::SetSheetSnapshotSeq(db, id, seq);
}

}  // namespace

FilesHandler::FilesHandler(FilesDeps deps) : deps_(std::move(deps)) {}

// The caller shares ownership. A handler with several queries keeps the pointer in a local, so
// that they all use one pool and it lives as long as they do; a bare *db() lasts only to the end
// of its expression.
std::shared_ptr<sql::Pool> FilesHandler::db() const { return deps_.store->pool(); }

Result<Reply> FilesHandler::Page(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    // The pages send a visitor without an address to the login page; 303 makes the browser fetch
    // it with GET.
    if (email.empty()) return redirectReply(r, "/login", 303);
    return pageReply(*deps_.shell, deps_.shellDeps, r, "files", {{"Email", email}});
}

Result<Reply> FilesHandler::ViewerPage(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    if (email.empty()) return redirectReply(r, "/login", 303);
    auto id = queryInt(r, "id");
    if (!id || *id <= 0) return Reply::plainError(400, "Invalid file id");
    const std::shared_ptr<sql::Pool> pool = db();
    auto f = fileFromID(*pool, email, *id);
    if (!f) return Reply::plainError(404, "File not found");
    // Checked after the lookup, so a caller who cannot read the entry gets the 404 even when the
    // template is absent.
    if (!deps_.viewer) return Reply::plainError(500, "Template error: viewer page missing");
    // The page's script reads its configuration from this block; the encoder escapes <, > and &.
    const std::string config = json::encode(
        ordered_json{{"id", f->ID}, {"email", email}, {"name", f->Name}, {"kind", f->Kind}, {"ext", f->Ext}},
        {.trailingNewline = false});
    return documentReply(
        *deps_.viewer, deps_.viewer->name(), *pool, r,
        {{"Email", email}, {"FileID", f->ID}, {"FileName", f->Name}, {"ConfigJSON", tmpl::Value::js(config)}},
        "[files] viewer page");
}

Result<Reply> FilesHandler::List(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    const int64_t folder = queryInt(r, "folder").value_or(0);
    const std::shared_ptr<sql::Pool> pool = db();
    auto list = store::ListUserFilesWithShares(*pool, email, folder);
    if (!list) {
        log::printf("[files] list failed for {}: {}", email, list.error().message);
        return Reply::jsonError(500, "Failed to list files");
    }
    // Stays null when there are no folders and also when reading them fails: the file list is
    // still worth sending, so a folder error does not fail the request.
    ordered_json foldersJSON = nullptr;
    if (auto folders = store::GetNoteFolders(*pool, email); folders && !folders->empty()) {
        foldersJSON = ordered_json::array();
        for (const auto& f : *folders) foldersJSON.push_back(noteFolderJSON(f));
    }
    Reply reply;
    reply.headers.set("Content-Type", "application/json");
    std::string& body = reply.body;
    // Only an estimate to save regrowth: 1000 entries reserve 256 + 320,000 = 320,256 bytes.
    // Longer entries simply make the string grow.
    body.reserve(256 + list->size() * 320);
    json::Writer out(body);
    out.beginObject().key("files").beginArray();
    for (const auto& f : *list) writeUserFile(out, f);
    // The folders are encoded apart and spliced in as a finished value, hence no newline of their
    // own; the one newline follows the closing brace.
    out.endArray().key("folders").encoded(json::encode(foldersJSON, {.trailingNewline = false})).endObject();
    body.push_back('\n');
    return reply;
}

Result<Reply> FilesHandler::Upload(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    auto form = http::parseMultipartForm(r);
    if (!form) return Reply::jsonError(400, "Invalid upload (max 100MB)");
    const int64_t folder = text::parseInt64(form->values.get("folder_id")).value_or(0);
    const std::shared_ptr<sql::Pool> pool = db();
    ordered_json outcomes = ordered_json::array();
    for (const http::FilePart& part : form->files) {
        // Parts under other field names are skipped without an outcome. If nothing else was sent,
        // the empty list becomes the 400 below.
        if (part.field != "files") continue;
        ordered_json outcome{{"filename", part.filename}};
        // The limit itself is allowed: 104,857,600 bytes pass and one more is refused. A file that
        // is too large gets its own error and the loop goes on to the next part.
        if (part.size > kFileUploadLimit) {
            outcome["error"] = "file too large (max 100MB)";
        } else {
            // Read in pieces from the request body (a temporary file when large): never a
            // second whole copy in memory.
            const store::UploadSource source{
                part.size, [&part](uint64_t off, char* out, size_t n) { return part.readAt(off, out, n); }};
            // The source's reader refers to the loop's part, so it must not be kept beyond this
            // iteration.
            auto id = store::CreateUserFileUpload(*pool, deps_.attachmentDir, email, part.filename,
                                                  uploadContentType(part.contentType(), part.filename), folder, source);
            if (id) {
                outcome["id"] = *id;
            } else {
                // The cause goes to the log; the client sees only a general message.
                log::printf("[files] upload {} for {} failed: {}", text::quote(part.filename), email,
                            id.error().message);
                outcome["error"] = "save failed";
            }
        }
        outcomes.push_back(std::move(outcome));
    }
    if (outcomes.empty()) return Reply::jsonError(400, "No files");
    // The status is 200 even when some or all files failed. A client has to look at each outcome,
    // which carries the filename and either an id or an error.
    return Reply::json(200, ordered_json{{"outcomes", std::move(outcomes)}});
}

Result<Reply> FilesHandler::Get(http::Request& r) const {
    auto id = queryInt(r, "id");
    if (!id) return Reply::jsonError(400, "Invalid ID");
    const std::shared_ptr<sql::Pool> pool = db();
    // Read access is enough here; the can_edit member tells the client whether it may save.
    auto f = fileFromID(*pool, auth::GetEmail(r), *id);
    if (!f) return Reply::jsonError(404, "File not found");
    ordered_json out = userFileJSON(*f);
    // Where the relay stream of this body starts: the commands the saved body already holds.
    if (f->Kind == "sheet") {
        auto seq = store::GetSheetSnapshotSeq(*pool, f->ID);
        // The whole request fails rather than leaving the position out, because a client cannot
        // know from which command to continue without it.
        if (!seq) {
            log::printf("[sheets] snapshot of file {}: {}", f->ID, seq.error().message);
            return Reply::jsonError(500, "Failed to load file");
        }
        // Update accepts a member of the same name, the position that a saved body holds.
        out["relay_seq"] = *seq;
        // The viewer attaches the relay only to a shared sheet; shared with a non-owner it is.
        bool shared = !f->IsOwner;
        // Only the owner's case needs a query: an entry that a non-owner can read has been shared
        // already.
        if (!shared) {
            auto has = store::DocHasShares(*pool, f->ID);
            if (!has) return Reply::jsonError(500, "Failed to load file");
            shared = *has;
        }
        // The key exists from userFileJSON, so this replaces that value and does not add a second
        // one.
        out["shared"] = shared;
    }
    return Reply::json(200, out);
}

void FilesHandler::Download(http::Request& r, http::ResponseWriter& w) const {
    constexpr std::string_view prefix = "/api/files/download/";
    std::string_view rest = r.path;
    // "/api/files/download/12" leaves "12" for the parser. A path without the prefix is parsed
    // whole.
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    auto id = text::parseInt64(rest);
    if (!id) return writeJSONError(w, 400, "Invalid ID");
    auto f = fileFromID(*db(), auth::GetEmail(r), *id);
    if (!f) return http::writeError(w, 404, "File not found");
    std::string body;
    int fd = -1;  // an upload is sent from its file, read as the socket takes it
    if (f->Kind == "doc") {
        body = std::move(f->Body);
    } else if (f->Kind == "sheet") {
        // A sheet goes out as the decoded bytes. Create stores sheet bodies without decoding them,
        // and Update tests only those marked "xlsx", so a stored body may fail to decode and is
        // then sent as it is.
        auto decoded = notes::DecodeSheetBody(f->Body);
        body = decoded ? std::move(*decoded) : std::move(f->Body);
    } else {
        auto opened = store::OpenUserFileContent(*f);
        if (!opened) {
            // 410 says that the entry exists but its content is gone, unlike the 404 for an entry
            // the caller cannot see. Other failures are logged and give 500.
            if (opened.error().is(ErrorKind::NotFound)) return http::writeError(w, 410, "File content missing");
            log::printf("[files] read of file {} failed: {}", f->ID, opened.error().message);
            return http::writeError(w, 500, "Read failed");
        }
        // From here the descriptor is open and no return comes before streamWholeFile receives it.
        // An early return added in between would have to close it.
        fd = *opened;
    }
    // Puts back the extension that requestedName removes: name "budget" and ext "xlsx" give
    // "budget.xlsx".
    const std::string filename = f->Ext.empty() ? f->Name : f->Name + "." + f->Ext;
    w.header().set("Content-Type", f->ContentType.empty() ? "application/octet-stream" : f->ContentType);
    w.header().set("Content-Disposition", text::contentDisposition("attachment", filename));
    w.header().set("X-Content-Type-Options", "nosniff");
    // Whatever the bytes are, a browser that opens them runs nothing as this site.
    w.header().set("Content-Security-Policy", "sandbox");
    // Status and headers are fixed from this call on, so every check that can answer with an error
    // has to come before it.
    w.writeHeader(200);
    if (fd >= 0) return http::streamWholeFile(w, fd);
    w.write(body);
}

Result<Reply> FilesHandler::Create(http::Request& r) const {
    ObjectBody body = readObjectBody(r, kFileJSONBodyLimit);
    if (!body.ok()) return bodyRefusal(body.status);
    Members m{body.value};
    const std::string name = m.textOr("name");
    const std::string kind = m.textOr("kind");
    std::string content = m.textOr("body");
    const int64_t folder = m.id("folder_id");
    // The members are read first and checked once together, so none of the values may be used
    // before this test.
    if (!m.ok()) return Reply::jsonError(400, "Invalid request");
    // Tests the requested kind, since no entry exists yet; a body of another kind goes to the
    // store as sent.
    if (kind == "doc") content = documentBody(content);
    // A bad folder is refused before anything is created.
    if (auto refused = unknownFolder(*db(), auth::GetEmail(r), folder, "[files] Create")) return *refused;
    auto id = store::CreateUserFileDoc(*db(), auth::GetEmail(r), name, kind, content, folder);
    if (!id) return storeRefusal("[files] Create", id.error(), 400, {"kind must be doc or sheet"});
    return Reply::json(200, ordered_json{{"id", *id}, {"success", true}});
}

Result<Reply> FilesHandler::Update(http::Request& r) const {
    ObjectBody body = readObjectBody(r, kFileUpdateBodyLimit);
    if (!body.ok()) return bodyRefusal(body.status);
    Members m{body.value};
    const int64_t id = m.id("id");
    const std::string name = m.textOr("name");
    std::string content = m.textOr("body");
    const std::string encoding = m.textOr("encoding");
    // Zero is not accepted as an id, so the store is not asked for it.
    if (!m.ok() || id == 0) return Reply::jsonError(400, "Invalid request");
    const std::string email = auth::GetEmail(r);
    const std::shared_ptr<sql::Pool> pool = db();
    // Access comes first, then the lease, then the content. A caller without edit rights thus
    // learns nothing about the lease, and each refusal comes before the first write.
    auto f = editableFile(*pool, email, id);
    if (!f) return refusalReply(f.error());
    if (auto refused = docLeaseRefusal(*pool, email, *f)) return std::move(*refused);
    // The stored kind decides, not one named by the client. For a sheet the decoding is only a
    // test: its result is dropped and the content is stored as sent.
    if (f->Kind == "doc") {
        content = documentBody(content);
    } else if (f->Kind == "sheet" && encoding == "xlsx" && !notes::DecodeSheetBody(content)) {
        return Reply::jsonError(400, "Malformed sheet payload");
    }
    // Stays empty when the client names no position, and recordSheetSnapshot then takes the
    // highest stored one. A value that is not an integer, 12.5 for instance, is refused before the
    // transaction starts, so nothing is saved.
    std::optional<int64_t> relaySeq;
    if (const nlohmann::json* seq = m.member("relay_seq")) {
        if (!seq->is_number_integer()) return Reply::jsonError(400, "Invalid request");
        relaySeq = seq->get<int64_t>();
    }
    // A sheet's body and the log position it holds are stored together: a failed save keeps
    // neither, so no later opening replays commands onto a body that holds them.
    Status saved = store::inOneTransaction(*pool, [&]() -> Status {
        // This call takes no viewer, so the editableFile check above is what guards it. A failure
        // here or in the next step is returned from the function and fails the whole save.
        if (Status st = store::UpdateUserFileDocAnyOwner(*pool, id, content); !st) return st;
        return f->Kind == "sheet" ? recordSheetSnapshot(*pool, id, relaySeq) : Status::Ok();
    });
    if (!saved) {
        log::printf("[files] save of file {}: {}", id, saved.error().message);
        return Reply::jsonError(500, "Save failed");
    }
    // The rename follows the committed save and is not part of its transaction, hence the separate
    // message when only the rename fails. A blank name means that the name stays.
    const std::string trimmed = text::trimSpace(name);
    if (!trimmed.empty() && trimmed != f->Name) {
        // The name is compared again without its extension: for an entry "plan" with ext "docx", a
        // sent "plan.docx" differs from "plan" at first but comes out as "plan", so no rename is
        // made.
        const std::string wanted = requestedName(trimmed, f->Ext);
        // Uses the entry's own address and not the caller's, because an editor may be someone
        // other than the owner.
        if (!wanted.empty() && wanted != f->Name && !store::RenameUserFile(*pool, f->Email, id, wanted))
            return Reply::jsonError(500, "Saved, but rename failed");
    }
    return Reply::json(200, ordered_json{{"success", true}});
}

Result<Reply> FilesHandler::Rename(http::Request& r) const {
    ObjectBody body = readObjectBody(r, kFileJSONBodyLimit);
    if (!body.ok()) return bodyRefusal(body.status);
    Members m{body.value};
    const int64_t id = m.id("id");
    const std::string name = m.textOr("name");
    if (!m.ok() || id == 0) return Reply::jsonError(400, "Invalid request");
    const std::shared_ptr<sql::Pool> pool = db();
    auto f = editableFile(*pool, auth::GetEmail(r), id);
    if (!f) return refusalReply(f.error());
    const std::string wanted = requestedName(name, f->Ext);
    // Tested after the extension is removed, so a name that is only ".docx" for a docx entry is
    // refused as well.
    if (wanted.empty()) return Reply::jsonError(400, "Name required");
    // The store is given the owner's address from the entry, so a rename by an editor who is not
    // the owner reaches the right entry.
    if (!store::RenameUserFile(*pool, f->Email, id, wanted)) return Reply::jsonError(500, "Rename failed");
    return Reply::json(200, ordered_json{{"success", true}});
}

Result<Reply> FilesHandler::Delete(http::Request& r) const {
    ObjectBody body = readObjectBody(r, kFileJSONBodyLimit);
    if (!body.ok()) return bodyRefusal(body.status);
    Members m{body.value};
    const int64_t id = m.id("id");
    if (!m.ok() || id == 0) return Reply::jsonError(400, "Invalid request");
    const std::string email = auth::GetEmail(r);
    const std::shared_ptr<sql::Pool> pool = db();
    auto f = editableFile(*pool, email, id);
    if (!f) return refusalReply(f.error());
    // The order decides the answer: without access the caller gets 404, a reader the read-only
    // 403, and an editor who is not the owner this 403.
    if (Status st = qv::files::requireOwner(f->IsOwner, "Only the owner can delete this file"); !st)
        return refusalReply(st.error());
    // The caller is known to be the owner here, so the caller's address may stand for the owner's.
    if (!store::DeleteUserFile(*pool, email, id)) return Reply::jsonError(500, "Delete failed");
    return Reply::json(200, ordered_json{{"success", true}});
}

Result<Reply> FilesHandler::SetFolder(http::Request& r) const {
    ObjectBody body = readObjectBody(r, kFileJSONBodyLimit);
    if (!body.ok()) return bodyRefusal(body.status);
    Members m{body.value};
    const int64_t id = m.id("file_id");
    const int64_t folder = m.id("folder_id");
    if (!m.ok() || id == 0) return Reply::jsonError(400, "Invalid request");
    const std::string email = auth::GetEmail(r);
    const std::shared_ptr<sql::Pool> pool = db();
    auto f = editableFile(*pool, email, id);
    if (!f) return refusalReply(f.error());
    if (Status st = qv::files::requireOwner(f->IsOwner, "Only the owner can move this file"); !st)
        return refusalReply(st.error());
    if (Status st = store::SetUserFileFolder(*pool, email, id, folder); !st) {
        // The two kinds tell apart what was missing: NotFound is the file, NoRows the folder.
        // Shares and SetShares read NoRows as the file instead, so the mapping cannot be shared
        // between these routes.
        if (st.error().is(ErrorKind::NotFound)) return Reply::jsonError(404, "File not found");
        if (st.error().is(ErrorKind::NoRows)) return Reply::jsonError(404, "Folder not found");
        return serverFailure("[files] SetFolder", st.error());
    }
    return Reply::json(200, ordered_json{{"success", true}});
}

Result<Reply> FilesHandler::Convert(http::Request& r) const {
    ObjectBody body = readObjectBody(r, kFileJSONBodyLimit);
    if (!body.ok()) return bodyRefusal(body.status);
    Members m{body.value};
    const int64_t id = m.id("id");
    const std::string kind = m.textOr("kind");
    if (!m.ok() || id == 0) return Reply::jsonError(400, "Invalid request");
    const std::string email = auth::GetEmail(r);
    const std::shared_ptr<sql::Pool> pool = db();
    // Looks the entry up under the caller's own address and does not go through editableFile,
    // unlike the other routes that change an entry.
    auto f = store::GetUserFile(*pool, email, id);
    if (!f) return Reply::jsonError(404, "File not found");
    if (f->Kind != "file") return Reply::jsonError(400, "Only uploads can be converted");
    // The converter needs the whole content at once, so it is read into memory here, where
    // Download streams it.
    auto bytes = store::ReadUserFileContent(*f);
    if (!bytes) return Reply::jsonError(500, "Read failed");
    // The tables below hold lower-case extensions with a dot, so a stored "DOCX" has to become
    // ".docx" to match.
    const std::string ext = "." + text::toLower(f->Ext);
    const ConvertRule* rule = convertRule(ext);
    if (!rule) return Reply::jsonError(400, kNotConvertible);
    // The extension fixes the result: asking for "doc" from a .csv file gives ".csv converts to
    // sheet".
    if (kind != rule->kind) return Reply::jsonError(400, rule->mismatch);
    // Two tables have to know the extension: the rule gives the allowed kind, this one the
    // converter. A type added to only one of them is still refused.
    const importers::ImportableType* type = importers::importableType(ext);
    if (!type) return Reply::jsonError(400, kNotConvertible);
    auto converted = importers::convertImport(*type, *bytes);
    // A CSV failure gets a fixed message; for other types the converter's own message reaches the
    // client.
    if (!converted)
        return Reply::jsonError(
            400, type->converter == importers::ImportConverter::Csv ? "invalid CSV" : converted.error().message);
    // Converted documents are cleaned like typed ones, since their HTML comes from the uploaded
    // file.
    std::string newBody = kind == "doc" ? documentBody(*converted) : std::move(*converted);
    // The new entry is made before the upload is deleted, so a failed create leaves the upload in
    // place. It keeps the name and folder but gets a new id, which the client must use from then
    // on.
    auto newID = store::CreateUserFileDoc(*pool, email, f->Name, kind, newBody, f->FolderID);
    if (!newID) return Reply::jsonError(500, "Create failed");
    (void)store::DeleteUserFile(*pool, email, id);
    return Reply::json(200, ordered_json{{"id", *newID}, {"kind", kind}, {"success", true}});
}

Result<Reply> FilesHandler::Shares(http::Request& r) const {
    auto id = queryInt(r, "id");
    if (!id) return Reply::jsonError(400, "Invalid ID");
    const std::string email = auth::GetEmail(r);
    const std::shared_ptr<sql::Pool> pool = db();
    // The store call itself checks the ownership, so there is no editableFile here and its error
    // kinds are mapped to replies.
    auto shares = store::GetFileShares(*pool, email, *id);
    if (!shares) {
        if (shares.error().is(ErrorKind::Forbidden)) return Reply::jsonError(403, kOwnerShares);
        if (shares.error().is(ErrorKind::NoRows)) return Reply::jsonError(404, "File not found");
        return serverFailure("[files] Shares", shares.error());
    }
    auto users = store::GetSharableNoteUsers(*pool, email);
    if (!users) return serverFailure("[files] Shares", users.error());
    // An empty list is sent as null and not as [], for the shares and the users alike, so a client
    // must accept null.
    ordered_json sharesJSON = nullptr;
    if (!shares->empty()) {
        sharesJSON = ordered_json::array();
        for (const auto& s : *shares) sharesJSON.push_back(fileShareJSON(s));
    }
    return Reply::json(200, ordered_json{{"shares", std::move(sharesJSON)},
                                         {"users", users->empty() ? ordered_json(nullptr) : ordered_json(*users)}});
}

Result<Reply> FilesHandler::SetShares(http::Request& r) const {
    ObjectBody body = readObjectBody(r, kFileJSONBodyLimit);
    if (!body.ok()) return bodyRefusal(body.status);
    Members m{body.value};
    const int64_t id = m.id("id");
    std::vector<store::FileShare> shares;
    // A request without "shares" goes on with an empty list and is not refused.
    if (const nlohmann::json* list = m.member("shares")) {
        if (!list->is_array()) return Reply::jsonError(400, "Invalid request");
        for (const auto& item : *list) {
            if (!item.is_object()) return Reply::jsonError(400, "Invalid request");
            // Each item gets its own checker, as the outer one covers only the top-level members.
            // One bad item refuses the whole request, and nothing has been stored by then.
            Members s{item};
            store::FileShare share;
            share.SharedWith = s.textOr("shared_with");
            share.CanEdit = s.flag("can_edit");
            if (!s.ok()) return Reply::jsonError(400, "Invalid request");
            shares.push_back(std::move(share));
        }
    }
    // The check of the id waits until the list is read, which is harmless because the store is
    // first called after it.
    if (!m.ok() || id == 0) return Reply::jsonError(400, "Invalid request");
    if (Status st = store::SetFileShares(*db(), id, auth::GetEmail(r), shares); !st) {
        if (st.error().is(ErrorKind::Forbidden)) return Reply::jsonError(403, kOwnerShares);
        // Either kind means here that there is no such file for this caller; other errors go on to
        // storeRefusal.
        if (st.error().is(ErrorKind::NoRows) || st.error().is(ErrorKind::NotFound))
            return Reply::jsonError(404, "File not found");
        return storeRefusal("[files] SetShares", st.error(), 400,
                            {"wildcard sharing is not available for files", "unknown user: "});
    }
    return Reply::json(200, ordered_json{{"success", true}});
}

Result<Reply> FilesHandler::FileSheetPreview(http::Request& r) const {
    auto id = queryInt(r, "id");
    if (!id) return Reply::jsonError(400, "Invalid ID");
    auto f = fileFromID(*db(), auth::GetEmail(r), *id);
    if (!f) return Reply::jsonError(404, "File not found");
    // Only a sheet body can be drawn as a table, so documents and uploads are refused before the
    // preview is tried.
    if (f->Kind != "sheet") return Reply::jsonError(400, "Not a sheet");
    auto html = notes::sheetXlsxPreview(f->Body, kFilePreviewRows);
    return Reply::html(html ? std::move(*html) : std::string(kEmptyPreview));
}

}  // namespace qv::web
