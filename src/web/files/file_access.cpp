/*
 * Looks up file entries under the sharing rule and turns entries, shares and refusals into JSON.
 * Both lookups ask the store for the viewer's access first, then load the entry by id and mark it
 * with what that viewer may do. They differ in how a failed load is reported.
 */
#include "web/files/file_access.hpp"

#include <nlohmann/json.hpp>

#include "files/access.hpp"
#include "store/sharing.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace qv::web::files {

namespace {

using qv::files::Access;

// The entry by id alone, marked for the viewer; the access was checked before.
Result<store::UserFile> entryFor(sql::Pool& db, std::string_view email, int64_t id, Access access) {
    // This read takes no viewer and so filters by none; a caller must have settled the access
    // before.
    auto f = store::GetUserFileAnyOwner(db, id);
    if (!f) return f.error();
    f->IsOwner = store::isOwnerAddress(f->Email, email);
    f->CanEdit = access == Access::Edit;
    return f;
}

}  // namespace

Result<store::UserFile> fileFromID(sql::Pool& db, std::string_view email, int64_t id) {
    const Access access = store::FileShareAccess(db, email, id);
    // Without read access the entry is not loaded at all.
    if (!qv::files::requireRead(access)) return store::ErrFileNotFound();
    return entryFor(db, email, id, access);
}

Result<store::UserFile> editableFile(sql::Pool& db, std::string_view email, int64_t id) {
    const Access access = store::FileShareAccess(db, email, id);
    // The rule's own error goes out unchanged, since refusalReply picks 403 or 404 by its kind.
    if (Status st = qv::files::requireEdit(access); !st) return st.error();
    auto f = entryFor(db, email, id, access);
    if (!f) return Error(std::string(qv::files::kFileNotFound), ErrorKind::NotFound);
    return f;
}

Reply refusalReply(const Error& refusal) {
    return Reply::jsonError(refusal.is(ErrorKind::Forbidden) ? 403 : 404, refusal.message);
}

void writeUserFile(json::Writer& out, const store::UserFile& f) {
    out.beginObject();
    out.key("id").number(f.ID).key("email").string(f.Email).key("name").string(f.Name).key("ext").string(f.Ext);
    out.key("kind").string(f.Kind).key("size").number(f.Size).key("content_type").string(f.ContentType);
    out.key("folder_id").number(f.FolderID);
    // An entry with an empty body has no "body" key, so a reader must take a missing key as empty.
    if (!f.Body.empty()) out.key("body").string(f.Body);
    out.key("is_owner").boolean(f.IsOwner).key("shared").boolean(f.Shared).key("can_edit").boolean(f.CanEdit);
    out.key("created_at").string(formatRFC3339(f.CreatedAt)).key("updated_at").string(formatRFC3339(f.UpdatedAt));
    out.endObject();
}

// The one field list is the writer's; a single entry is read back for replies built as a tree.
nlohmann::ordered_json userFileJSON(const store::UserFile& f) {
    // A field added to writeUserFile appears here by itself, and ordered_json keeps the written
    // order. The parse throws on malformed text, so the writer must yield exactly one complete
    // value.
    std::string text;
    json::Writer out(text);
    writeUserFile(out, f);
    return nlohmann::ordered_json::parse(text);
}

nlohmann::ordered_json fileShareJSON(const store::FileShare& s) {
    return {{"file_id", s.FileID},
            {"shared_with", s.SharedWith},
            {"can_edit", s.CanEdit},
            {"created_at", formatRFC3339(s.CreatedAt)}};
}

}  // namespace qv::web::files
