#include "web/files/files_handlers.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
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
#include "store/user_settings.hpp"
#include "tmpl/template.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web/files/file_access.hpp"
#include "web/json_body.hpp"
#include "web/notes/notes_json.hpp"

namespace qv::web {

namespace {

using namespace files;
using nlohmann::ordered_json;

constexpr std::string_view kEmptyPreview = "<table class=\"qv-sheet-preview\"></table>";

std::string documentBody(std::string_view body) { return html::Sanitize(html::documentPolicy(), body); }

// The content type an upload is stored with: its own, unless that says nothing.
std::string uploadContentType(std::string_view own, std::string_view filename) {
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

// A JSON object body within limit; none when the reply went out (413) or the body is not one
// (then 400 "Invalid request" went out).
std::optional<nlohmann::json> objectBody(const http::Request& r, http::ResponseWriter& w, uint64_t limit) {
    nlohmann::json body;
    switch (readJSONBodyMax(r, w, body, limit)) {
        case BodyRead::TooLarge: return std::nullopt;
        case BodyRead::Invalid: jsonError(w, 400, "Invalid request"); return std::nullopt;
        case BodyRead::Ok: break;
    }
    if (!body.is_object()) {
        jsonError(w, 400, "Invalid request");
        return std::nullopt;
    }
    return body;
}

// Members of a body: a wrong type marks the body undecodable.
struct Fields {
    const nlohmann::json& j;
    bool ok = true;
    int64_t id(std::string_view name) {
        auto it = j.find(name);
        if (it == j.end() || it->is_null()) return 0;
        if (it->is_number_integer()) return it->get<int64_t>();
        ok = false;
        return 0;
    }
    std::string text(std::string_view name) {
        auto it = j.find(name);
        if (it == j.end() || it->is_null()) return {};
        if (it->is_string()) return it->get<std::string>();
        ok = false;
        return {};
    }
    bool flag(std::string_view name) {
        auto it = j.find(name);
        if (it == j.end() || it->is_null()) return false;
        if (it->is_boolean()) return it->get<bool>();
        ok = false;
        return false;
    }
};

// The name a rename or save asks for: trimmed, one trailing ".<ext>" removed.
std::string requestedName(std::string_view raw, const std::string& ext) {
    std::string name = text::trimSpace(raw);
    if (!ext.empty() && name.ends_with("." + ext)) name.resize(name.size() - ext.size() - 1);
    return name;
}

struct ConvertRule {
    std::vector<std::string_view> exts;
    std::string_view kind;
    std::string_view mismatch;
};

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
    auto highest = store::SheetOpsMaxSeq(db, id);
    if (!highest) return highest.error();
    const int64_t seq = named ? std::clamp<int64_t>(*named, 0, *highest) : *highest;
    return store::SetSheetSnapshotSeq(db, id, seq);
}

}  // namespace

FilesHandler::FilesHandler(FilesDeps deps) : deps_(std::move(deps)) {}

std::shared_ptr<sql::Pool> FilesHandler::db() const { return deps_.store->pool(); }

void FilesHandler::Page(http::Request& r, http::ResponseWriter& w) const {
    if (auth::GetEmail(r).empty()) return http::redirect(r, w, "/login", 303);
    renderAppShell(*deps_.shell, deps_.shellDeps, r, w, "files", tmpl::Value());
}

void FilesHandler::ViewerPage(http::Request& r, http::ResponseWriter& w) const {
    const std::string email = auth::GetEmail(r);
    if (email.empty()) return http::redirect(r, w, "/login", 303);
    auto id = queryInt(r, "id");
    if (!id || *id <= 0) return http::writeError(w, "Invalid file id", 400);
    const std::shared_ptr<sql::Pool> pool = db();
    auto f = fileFromID(*pool, email, *id);
    if (!f) return http::writeError(w, "File not found", 404);
    bool dark = false;
    if (auto s = store::GetUserSettings(*pool, email)) dark = s->DarkMode;
    if (!deps_.viewer) return http::writeError(w, "Template error: viewer page missing", 500);
    // The page's script reads its configuration from this block; the encoder escapes <, > and &.
    const std::string config = json::encode(
        ordered_json{{"id", f->ID}, {"email", email}, {"name", f->Name}, {"kind", f->Kind}, {"ext", f->Ext}},
        {.trailingNewline = false});
    const tmpl::Value data = tmpl::Value::record({{"Email", email},
                                                  {"FileID", f->ID},
                                                  {"FileName", f->Name},
                                                  {"DarkMode", dark},
                                                  {"ConfigJSON", tmpl::Value::js(config)}});
    std::string out;
    if (Status st = deps_.viewer->execute(out, deps_.viewer->name(), data); !st)
        return http::writeError(w, "Template error: " + st.error().message, 500);
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(200);
    w.write(out);
}

void FilesHandler::List(http::Request& r, http::ResponseWriter& w) const {
    const std::string email = auth::GetEmail(r);
    const int64_t folder = queryInt(r, "folder").value_or(0);
    const std::shared_ptr<sql::Pool> pool = db();
    auto list = store::ListUserFilesWithShares(*pool, email, folder);
    if (!list) {
        log::printf("[files] list failed for {}: {}", email, list.error().message);
        return jsonError(w, 500, "Failed to list files");
    }
    ordered_json foldersJSON = nullptr;
    if (auto folders = store::GetNoteFolders(*pool, email); folders && !folders->empty()) {
        foldersJSON = ordered_json::array();
        for (const auto& f : *folders) foldersJSON.push_back(noteFolderJSON(f));
    }
    std::string body;
    body.reserve(256 + list->size() * 320);
    json::Writer out(body);
    out.beginObject().key("files").beginArray();
    for (const auto& f : *list) writeUserFile(out, f);
    out.endArray().key("folders").encoded(json::encode(foldersJSON, {.trailingNewline = false})).endObject();
    body.push_back('\n');
    http::writeEncodedJSON(w, 200, body);
}

void FilesHandler::Upload(http::Request& r, http::ResponseWriter& w) const {
    const std::string email = auth::GetEmail(r);
    auto form = http::parseMultipartForm(r);
    if (!form) return jsonError(w, 400, "Invalid upload (max 100MB)");
    const int64_t folder = text::parseInt64(form->values.get("folder_id")).value_or(0);
    const std::shared_ptr<sql::Pool> pool = db();
    if (folder != 0 && !store::EnsureUserFilesTable(*pool)) return jsonError(w, 500, "Storage error");
    ordered_json outcomes = ordered_json::array();
    for (const http::FilePart& part : form->files) {
        if (part.field != "files") continue;
        ordered_json outcome{{"filename", part.filename}};
        if (part.size > kFileUploadLimit) {
            outcome["error"] = "file too large (max 100MB)";
        } else {
            // Read in pieces from the request body (a temporary file when large): never a
            // second whole copy in memory.
            const store::UploadSource source{part.size, [&part](uint64_t off, char* out, size_t n) {
                                                 return part.readAt(off, out, n);
                                             }};
            auto id = store::CreateUserFileUpload(*pool, deps_.attachmentDir, email, part.filename,
                                                  uploadContentType(part.contentType(), part.filename), folder,
                                                  source);
            if (id) {
                outcome["id"] = *id;
            } else {
                log::printf("[files] upload {} for {} failed: {}", text::quote(part.filename), email,
                            id.error().message);
                outcome["error"] = "save failed";
            }
        }
        outcomes.push_back(std::move(outcome));
    }
    if (outcomes.empty()) return jsonError(w, 400, "No files");
    jsonReply(w, ordered_json{{"outcomes", std::move(outcomes)}});
}

void FilesHandler::Get(http::Request& r, http::ResponseWriter& w) const {
    auto id = queryInt(r, "id");
    if (!id) return jsonError(w, 400, "Invalid ID");
    const std::shared_ptr<sql::Pool> pool = db();
    auto f = fileFromID(*pool, auth::GetEmail(r), *id);
    if (!f) return jsonError(w, 404, "File not found");
    ordered_json out = userFileJSON(*f);
    // Where the relay stream of this body starts: the commands the saved body already holds.
    if (f->Kind == "sheet") {
        auto seq = store::GetSheetSnapshotSeq(*pool, f->ID);
        if (!seq) {
            log::printf("[sheets] snapshot of file {}: {}", f->ID, seq.error().message);
            return jsonError(w, 500, "Failed to load file");
        }
        out["relay_seq"] = *seq;
        // The viewer attaches the relay only to a shared sheet; shared with a non-owner it is.
        bool shared = !f->IsOwner;
        if (!shared) {
            auto has = store::DocHasShares(*pool, f->ID);
            if (!has) return jsonError(w, 500, "Failed to load file");
            shared = *has;
        }
        out["shared"] = shared;
    }
    jsonReply(w, out);
}

void FilesHandler::Download(http::Request& r, http::ResponseWriter& w) const {
    constexpr std::string_view prefix = "/api/files/download/";
    std::string_view rest = r.path;
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    auto id = text::parseInt64(rest);
    if (!id) return jsonError(w, 400, "Invalid ID");
    auto f = fileFromID(*db(), auth::GetEmail(r), *id);
    if (!f) return http::writeError(w, "File not found", 404);
    std::string body;
    int fd = -1;  // an upload is sent from its file, read as the socket takes it
    if (f->Kind == "doc") {
        body = std::move(f->Body);
    } else if (f->Kind == "sheet") {
        auto decoded = notes::DecodeSheetBody(f->Body);
        body = decoded ? std::move(*decoded) : std::move(f->Body);
    } else {
        auto opened = store::OpenUserFileContent(*f);
        if (!opened) {
            if (opened.error().is(ErrorKind::NotFound)) return http::writeError(w, "File content missing", 410);
            log::printf("[files] read of file {} failed: {}", f->ID, opened.error().message);
            return http::writeError(w, "Read failed", 500);
        }
        fd = *opened;
    }
    const std::string filename = f->Ext.empty() ? f->Name : f->Name + "." + f->Ext;
    w.header().set("Content-Type", f->ContentType.empty() ? "application/octet-stream" : f->ContentType);
    w.header().set("Content-Disposition", contentDisposition(filename));
    w.header().set("X-Content-Type-Options", "nosniff");
    // Whatever the bytes are, a browser that opens them runs nothing as this site.
    w.header().set("Content-Security-Policy", "sandbox");
    w.writeHeader(200);
    if (fd >= 0) return http::streamWholeFile(w, fd);
    w.write(body);
}

void FilesHandler::Create(http::Request& r, http::ResponseWriter& w) const {
    auto body = objectBody(r, w, kFileJSONBodyLimit);
    if (!body) return;
    Fields m{*body};
    const std::string name = m.text("name");
    const std::string kind = m.text("kind");
    std::string content = m.text("body");
    const int64_t folder = m.id("folder_id");
    if (!m.ok) return jsonError(w, 400, "Invalid request");
    if (kind == "doc") content = documentBody(content);
    auto id = store::CreateUserFileDoc(*db(), auth::GetEmail(r), name, kind, content, folder);
    if (!id) return jsonError(w, 400, id.error().message);
    jsonReply(w, ordered_json{{"id", *id}, {"success", true}});
}

void FilesHandler::Update(http::Request& r, http::ResponseWriter& w) const {
    auto body = objectBody(r, w, kFileUpdateBodyLimit);
    if (!body) return;
    Fields m{*body};
    const int64_t id = m.id("id");
    const std::string name = m.text("name");
    std::string content = m.text("body");
    const std::string encoding = m.text("encoding");
    if (!m.ok || id == 0) return jsonError(w, 400, "Invalid request");
    const std::string email = auth::GetEmail(r);
    const std::shared_ptr<sql::Pool> pool = db();
    auto f = enforceFileEdit(*pool, email, w, id);
    if (!f) return;
    if (!enforceDocLease(*pool, w, email, *f)) return;
    if (f->Kind == "doc") {
        content = documentBody(content);
    } else if (f->Kind == "sheet" && encoding == "xlsx" && !notes::DecodeSheetBody(content)) {
        return jsonError(w, 400, "Malformed sheet payload");
    }
    std::optional<int64_t> relaySeq;
    if (auto it = body->find("relay_seq"); it != body->end() && !it->is_null()) {
        if (!it->is_number_integer()) return jsonError(w, 400, "Invalid request");
        relaySeq = it->get<int64_t>();
    }
    if (!store::UpdateUserFileDocAnyOwner(*pool, id, content)) return jsonError(w, 500, "Save failed");
    if (f->Kind == "sheet") {
        if (Status st = recordSheetSnapshot(*pool, id, relaySeq); !st) {
            log::printf("[sheets] snapshot of file {}: {}", id, st.error().message);
            return jsonError(w, 500, "Save failed");
        }
    }
    const std::string trimmed = text::trimSpace(name);
    if (!trimmed.empty() && trimmed != f->Name) {
        const std::string wanted = requestedName(trimmed, f->Ext);
        if (!wanted.empty() && wanted != f->Name && !store::RenameUserFile(*pool, f->Email, id, wanted))
            return jsonError(w, 500, "Saved, but rename failed");
    }
    jsonReply(w, ordered_json{{"success", true}});
}

void FilesHandler::Rename(http::Request& r, http::ResponseWriter& w) const {
    auto body = objectBody(r, w, kFileJSONBodyLimit);
    if (!body) return;
    Fields m{*body};
    const int64_t id = m.id("id");
    const std::string name = m.text("name");
    if (!m.ok || id == 0) return jsonError(w, 400, "Invalid request");
    const std::shared_ptr<sql::Pool> pool = db();
    auto f = enforceFileEdit(*pool, auth::GetEmail(r), w, id);
    if (!f) return;
    const std::string wanted = requestedName(name, f->Ext);
    if (wanted.empty()) return jsonError(w, 400, "Name required");
    if (!store::RenameUserFile(*pool, f->Email, id, wanted)) return jsonError(w, 500, "Rename failed");
    jsonReply(w, ordered_json{{"success", true}});
}

void FilesHandler::Delete(http::Request& r, http::ResponseWriter& w) const {
    auto body = objectBody(r, w, kFileJSONBodyLimit);
    if (!body) return;
    Fields m{*body};
    const int64_t id = m.id("id");
    if (!m.ok || id == 0) return jsonError(w, 400, "Invalid request");
    const std::string email = auth::GetEmail(r);
    const std::shared_ptr<sql::Pool> pool = db();
    auto f = enforceFileEdit(*pool, email, w, id);
    if (!f) return;
    if (!f->IsOwner) return jsonError(w, 403, "Only the owner can delete this file");
    if (!store::DeleteUserFile(*pool, email, id)) return jsonError(w, 500, "Delete failed");
    jsonReply(w, ordered_json{{"success", true}});
}

void FilesHandler::SetFolder(http::Request& r, http::ResponseWriter& w) const {
    auto body = objectBody(r, w, kFileJSONBodyLimit);
    if (!body) return;
    Fields m{*body};
    const int64_t id = m.id("file_id");
    const int64_t folder = m.id("folder_id");
    if (!m.ok || id == 0) return jsonError(w, 400, "Invalid request");
    const std::string email = auth::GetEmail(r);
    const std::shared_ptr<sql::Pool> pool = db();
    auto f = enforceFileEdit(*pool, email, w, id);
    if (!f) return;
    if (!f->IsOwner) return jsonError(w, 403, "Only the owner can move this file");
    if (Status st = store::SetUserFileFolder(*pool, email, id, folder); !st)
        return jsonError(w, 400, st.error().message);
    jsonReply(w, ordered_json{{"success", true}});
}

void FilesHandler::Convert(http::Request& r, http::ResponseWriter& w) const {
    auto body = objectBody(r, w, kFileJSONBodyLimit);
    if (!body) return;
    Fields m{*body};
    const int64_t id = m.id("id");
    const std::string kind = m.text("kind");
    if (!m.ok || id == 0) return jsonError(w, 400, "Invalid request");
    const std::string email = auth::GetEmail(r);
    const std::shared_ptr<sql::Pool> pool = db();
    auto f = store::GetUserFile(*pool, email, id);
    if (!f) return jsonError(w, 404, "File not found");
    if (f->Kind != "file") return jsonError(w, 400, "Only uploads can be converted");
    auto bytes = store::ReadUserFileContent(*f);
    if (!bytes) return jsonError(w, 500, "Read failed");
    const std::string ext = "." + text::toLower(f->Ext);
    const ConvertRule* rule = convertRule(ext);
    if (!rule) return jsonError(w, 400, "This file type cannot be converted (use .md .txt .docx .csv .xlsx)");
    if (kind != rule->kind) return jsonError(w, 400, rule->mismatch);
    const importers::ImportableType* type = importers::importableType(ext);
    if (!type) return jsonError(w, 400, "This file type cannot be converted (use .md .txt .docx .csv .xlsx)");
    auto converted = importers::convertImport(*type, *bytes);
    if (!converted)
        return jsonError(w, 400,
                         type->converter == importers::ImportConverter::Csv ? "invalid CSV" : converted.error().message);
    std::string newBody = kind == "doc" ? documentBody(*converted) : std::move(*converted);
    auto newID = store::CreateUserFileDoc(*pool, email, f->Name, kind, newBody, f->FolderID);
    if (!newID) return jsonError(w, 500, "Create failed");
    (void)store::DeleteUserFile(*pool, email, id);
    jsonReply(w, ordered_json{{"id", *newID}, {"kind", kind}, {"success", true}});
}

void FilesHandler::Shares(http::Request& r, http::ResponseWriter& w) const {
    auto id = queryInt(r, "id");
    if (!id) return jsonError(w, 400, "Invalid ID");
    const std::string email = auth::GetEmail(r);
    const std::shared_ptr<sql::Pool> pool = db();
    auto shares = store::GetFileShares(*pool, email, *id);
    if (!shares) {
        if (shares.error().message == "not authorized")
            return jsonError(w, 403, "Only the file owner can manage sharing");
        if (shares.error().is(ErrorKind::NoRows)) return jsonError(w, 404, "File not found");
        return jsonError(w, 500, shares.error().message);
    }
    auto users = store::GetSharableNoteUsers(*pool, email);
    if (!users) return jsonError(w, 500, users.error().message);
    ordered_json sharesJSON = nullptr;
    if (!shares->empty()) {
        sharesJSON = ordered_json::array();
        for (const auto& s : *shares) sharesJSON.push_back(fileShareJSON(s));
    }
    jsonReply(w, ordered_json{{"shares", std::move(sharesJSON)},
                              {"users", users->empty() ? ordered_json(nullptr) : ordered_json(*users)}});
}

void FilesHandler::SetShares(http::Request& r, http::ResponseWriter& w) const {
    auto body = objectBody(r, w, kFileJSONBodyLimit);
    if (!body) return;
    Fields m{*body};
    const int64_t id = m.id("id");
    std::vector<store::FileShare> shares;
    if (auto it = body->find("shares"); it != body->end() && !it->is_null()) {
        if (!it->is_array()) return jsonError(w, 400, "Invalid request");
        for (const auto& item : *it) {
            if (!item.is_object()) return jsonError(w, 400, "Invalid request");
            Fields s{item};
            store::FileShare share;
            share.SharedWith = s.text("shared_with");
            share.CanEdit = s.flag("can_edit");
            if (!s.ok) return jsonError(w, 400, "Invalid request");
            shares.push_back(std::move(share));
        }
    }
    if (!m.ok || id == 0) return jsonError(w, 400, "Invalid request");
    if (Status st = store::SetFileShares(*db(), id, auth::GetEmail(r), shares); !st) {
        if (st.error().message == "not authorized") return jsonError(w, 403, "Only the file owner can manage sharing");
        return jsonError(w, 400, st.error().message);
    }
    jsonReply(w, ordered_json{{"success", true}});
}

void FilesHandler::FileSheetPreview(http::Request& r, http::ResponseWriter& w) const {
    auto id = queryInt(r, "id");
    if (!id) return jsonError(w, 400, "Invalid ID");
    auto f = fileFromID(*db(), auth::GetEmail(r), *id);
    if (!f) return jsonError(w, 404, "File not found");
    if (f->Kind != "sheet") return jsonError(w, 400, "Not a sheet");
    auto html = notes::sheetXlsxPreview(f->Body, kFilePreviewRows);
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(200);
    w.write(html ? *html : std::string(kEmptyPreview));
}

}  // namespace qv::web
