// The edit-lease routes of shared documents and the save route's lease check.
#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "files/access.hpp"
#include "http/request.hpp"
#include "store/files/file_shares.hpp"
#include "store/files/leases.hpp"
#include "store/handle.hpp"
#include "util/log.hpp"
#include "web/files/file_access.hpp"
#include "web/files/files_handlers.hpp"

namespace qv::web {

namespace {

using namespace files;
using nlohmann::ordered_json;
using qv::files::Access;

// Shared by the 409 of LeaseAcquire and that of docLeaseRefusal, so an editor reads the same words
// on opening and on saving.
constexpr std::string_view kLeaseHeldMessage = "Someone else is editing this document";

// A query id other than 0.
std::optional<int64_t> leaseID(const http::Request& r) {
    auto id = queryInt(r, "id");
    // Zero is treated like a missing id. A negative number passes here and is left to the access
    // check.
    if (!id || *id == 0) return std::nullopt;
    return id;
}

}  // namespace

// Reports the lease without claiming it. Access is checked before the kind, so a caller with no
// access gets 404 and never learns whether the id is a document.
Result<Reply> FilesHandler::LeaseState(http::Request& r) const {
    auto id = leaseID(r);
    if (!id) return Reply::jsonError(400, "Invalid ID");
    const std::shared_ptr<sql::Pool> pool = db();
    if (store::FileShareAccess(*pool, auth::GetEmail(r), *id) == Access::None)
        return Reply::jsonError(404, "File not found");
    auto f = store::GetUserFileViewer(*pool, *id);
    if (!f || f->Kind != "doc") return Reply::jsonError(400, "Not a document");
    // A failed share lookup is shown as not shared, because this route only informs.
    // docLeaseRefusal must not copy that: there the same failure refuses the save.
    auto shared = store::DocHasShares(*pool, *id);
    ordered_json out{
        {"holder", ""}, {"expires_in", 0}, {"heartbeat_ms", kLeaseHeartbeatMs}, {"shared", shared.value_or(false)}};
    // The outer test is for a failed lookup, the inner one for no lease. Both leave the empty
    // holder and 0 seconds set above.
    if (auto lease = store::GetFileLease(*pool, *id, deps_.leaseLifetime); lease && *lease) {
        out["holder"] = (*lease)->Holder;
        // The cast cuts toward zero, so less than one second left is reported as 0 while holder is
        // still filled.
        out["expires_in"] = std::chrono::duration_cast<std::chrono::seconds>((*lease)->ExpiresIn).count();
    }
    return Reply::json(200, out);
}

Result<Reply> FilesHandler::LeaseAcquire(http::Request& r) const {
    auto id = leaseID(r);
    if (!id) return Reply::jsonError(400, "Invalid ID");
    const std::string email = auth::GetEmail(r);
    const std::shared_ptr<sql::Pool> pool = db();
    // Without edit access, even none, this route answers the read-only refusal.
    if (store::FileShareAccess(*pool, email, *id) != Access::Edit) return Reply::jsonError(403, qv::files::kReadOnly);
    auto f = store::GetUserFileViewer(*pool, *id);
    if (!f || f->Kind != "doc") return Reply::jsonError(400, "Not a document");
    auto claim = store::AcquireFileLease(*pool, *id, email, deps_.leaseLifetime);
    // A lease held by someone else is a successful call with granted false, not an error, so the
    // two tests lead to different answers: a server failure here, a 409 naming the holder below.
    if (!claim) return serverFailure("[files] LeaseAcquire", claim.error());
    if (!claim->granted) return Reply::json(409, ordered_json{{"error", kLeaseHeldMessage}, {"holder", claim->holder}});
    return Reply::json(200, ordered_json{{"success", true}, {"heartbeat_ms", kLeaseHeartbeatMs}});
}

// Any access level is enough here, unlike in LeaseAcquire, so a user reduced to read-only can
// still give up a lease. The caller's own email goes to the store with the release.
Result<Reply> FilesHandler::LeaseRelease(http::Request& r) const {
    ObjectBody body = readObjectBody(r, kFileJSONBodyLimit);
    if (!body.ok()) return bodyRefusal(body.status);
    int64_t id = 0;
    auto it = body.value.find("id");
    // An absent id, a string such as "5" or a fraction such as 5.0 leaves id at 0 and ends in the
    // 400 below.
    if (it != body.value.end() && it->is_number_integer()) id = it->get<int64_t>();
    if (id == 0) return Reply::jsonError(400, "Invalid request");
    const std::string email = auth::GetEmail(r);
    const std::shared_ptr<sql::Pool> pool = db();
    if (store::FileShareAccess(*pool, email, id) == Access::None) return Reply::jsonError(404, "File not found");
    if (!store::ReleaseFileLease(*pool, id, email)) return Reply::jsonError(500, "Release failed");
    return Reply::json(200, ordered_json{{"success", true}});
}

// None means the save may go on. For a shared document the check itself claims the lease, through
// the same call as LeaseAcquire, so a save needs no earlier acquire as long as the claim is
// granted.
std::optional<Reply> FilesHandler::docLeaseRefusal(sql::Pool& pool, const std::string& email,
                                                   const store::UserFile& f) const {
    if (f.Kind != "doc") return std::nullopt;
    // A failed look at the shares refuses the save: a broken share table must not let a second
    // editor overwrite the lease holder.
    auto shared = store::DocHasShares(pool, f.ID);
    if (!shared) {
        log::printf("[files] lease check of {} failed: {}", f.ID, shared.error().message);
        return Reply::jsonError(500, "Lease check failed");
    }
    // A document nobody else shares has no rival editor, so it is saved without touching the
    // lease.
    if (!*shared) return std::nullopt;
    auto claim = store::AcquireFileLease(pool, f.ID, email, deps_.leaseLifetime);
    if (!claim) {
        log::printf("[files] lease check of {} failed: {}", f.ID, claim.error().message);
        return Reply::jsonError(500, "Lease check failed");
    }
    if (claim->granted) return std::nullopt;
    // Unlike LeaseAcquire's 409, this one adds takeover and expires_s. The latter is the whole
    // configured lifetime, not the time left on the holder's lease.
    return Reply::json(409, ordered_json{{"error", kLeaseHeldMessage},
                                         {"holder", claim->holder},
                                         {"takeover", true},
                                         {"expires_s", deps_.leaseLifetime.count()}});
}

}  // namespace qv::web
