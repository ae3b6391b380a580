// The edit-lease routes of shared documents and the save route's lease check.
#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/files/file_shares.hpp"
#include "store/files/leases.hpp"
#include "store/handle.hpp"
#include "util/log.hpp"
#include "web/files/file_access.hpp"
#include "web/files/files_handlers.hpp"
#include "web/json_body.hpp"

namespace qv::web {

namespace {

using namespace files;
using nlohmann::ordered_json;

constexpr std::string_view kLeaseHeldMessage = "Someone else is editing this document";

// A query id other than 0; none when the 400 went out.
std::optional<int64_t> leaseID(const http::Request& r, http::ResponseWriter& w) {
    auto id = queryInt(r, "id");
    if (!id || *id == 0) {
        jsonError(w, 400, "Invalid ID");
        return std::nullopt;
    }
    return id;
}

}  // namespace

void FilesHandler::LeaseState(http::Request& r, http::ResponseWriter& w) const {
    auto id = leaseID(r, w);
    if (!id) return;
    const std::shared_ptr<sql::Pool> pool = db();
    if (store::FileShareAccess(*pool, auth::GetEmail(r), *id) == 0) return jsonError(w, 404, "File not found");
    auto f = store::GetUserFileViewer(*pool, *id);
    if (!f || f->Kind != "doc") return jsonError(w, 400, "Not a document");
    auto shared = store::DocHasShares(*pool, *id);
    ordered_json out{{"holder", ""}, {"expires_in", 0}, {"heartbeat_ms", kLeaseHeartbeatMs},
                     {"shared", shared.value_or(false)}};
    if (auto lease = store::GetFileLease(*pool, *id, deps_.leaseLifetime); lease && *lease) {
        out["holder"] = (*lease)->Holder;
        out["expires_in"] = std::chrono::duration_cast<std::chrono::seconds>((*lease)->ExpiresIn).count();
    }
    jsonReply(w, out);
}

void FilesHandler::LeaseAcquire(http::Request& r, http::ResponseWriter& w) const {
    auto id = leaseID(r, w);
    if (!id) return;
    const std::string email = auth::GetEmail(r);
    const std::shared_ptr<sql::Pool> pool = db();
    if (store::FileShareAccess(*pool, email, *id) != 2)
        return jsonError(w, 403, "Read-only: shared by the owner without edit rights");
    auto f = store::GetUserFileViewer(*pool, *id);
    if (!f || f->Kind != "doc") return jsonError(w, 400, "Not a document");
    if (Status st = store::AcquireFileLease(*pool, *id, email, deps_.leaseLifetime); !st) {
        if (auto holder = store::leaseHolder(st.error()))
            return http::writeJSON(w, 409, ordered_json{{"error", kLeaseHeldMessage}, {"holder", *holder}});
        return jsonError(w, 500, st.error().message);
    }
    jsonReply(w, ordered_json{{"success", true}, {"heartbeat_ms", kLeaseHeartbeatMs}});
}

void FilesHandler::LeaseRelease(http::Request& r, http::ResponseWriter& w) const {
    nlohmann::json body;
    switch (readJSONBodyMax(r, w, body, kFileJSONBodyLimit)) {
        case BodyRead::TooLarge: return;
        case BodyRead::Invalid: return jsonError(w, 400, "Invalid request");
        case BodyRead::Ok: break;
    }
    int64_t id = 0;
    if (body.is_object()) {
        auto it = body.find("id");
        if (it != body.end() && it->is_number_integer()) id = it->get<int64_t>();
    }
    if (id == 0) return jsonError(w, 400, "Invalid request");
    const std::string email = auth::GetEmail(r);
    const std::shared_ptr<sql::Pool> pool = db();
    if (store::FileShareAccess(*pool, email, id) == 0) return jsonError(w, 404, "File not found");
    if (!store::ReleaseFileLease(*pool, id, email)) return jsonError(w, 500, "Release failed");
    jsonReply(w, ordered_json{{"success", true}});
}

bool FilesHandler::enforceDocLease(sql::Pool& pool, http::ResponseWriter& w, const std::string& email,
                                   const store::UserFile& f) const {
    if (f.Kind != "doc") return true;
    // A failed look at the shares refuses the save: a broken share table must not let a second
    // editor overwrite the lease holder.
    auto shared = store::DocHasShares(pool, f.ID);
    if (!shared) {
        log::printf("[files] lease check of {} failed: {}", f.ID, shared.error().message);
        jsonError(w, 500, "Lease check failed");
        return false;
    }
    if (!*shared) return true;
    Status st = store::AcquireFileLease(pool, f.ID, email, deps_.leaseLifetime);
    if (st) return true;
    if (auto holder = store::leaseHolder(st.error())) {
        http::writeJSON(w, 409,
                        ordered_json{{"error", kLeaseHeldMessage},
                                     {"holder", *holder},
                                     {"takeover", true},
                                     {"expires_s", deps_.leaseLifetime.count()}});
        return false;
    }
    log::printf("[files] lease check of {} failed: {}", f.ID, st.error().message);
    jsonError(w, 500, "Lease check failed");
    return false;
}

}  // namespace qv::web
