/*
 * Builds the table that binds the files URLs to methods of one shared FilesHandler. Two local
 * lambdas make the rows: read for routes that leave data alone, and write for those that change
 * it, which sets the flag against GET and HEAD and can carry a body limit. The rows come back as
 * plain values, so nothing is routed until the caller registers them.
 */
#include "web/files/files_routes.hpp"

namespace qv::web {

std::vector<Registration> filesRoutes(std::shared_ptr<const FilesHandler> h) {
    using H = FilesHandler;
    auto read = [&](std::string pattern, RouteHandler handler) {
        return Registration{std::move(pattern), Guard::Session, DelegatedUse::None, false, false, std::move(handler)};
    };
    // Upload, update and relay pass their own limit; the other rows leave maxBodyBytes at 0.
    auto write = [&](std::string pattern, RouteHandler handler, uint64_t maxBody = 0) {
        Registration row{std::move(pattern), Guard::Session, DelegatedUse::None, true, false, std::move(handler)};
        row.options.maxBodyBytes = maxBody;
        return row;
    };
    std::vector<Registration> rows;
    rows.push_back(read("/files", bindMethod(h, &H::Page)));
    rows.push_back(read("/files/view", bindMethod(h, &H::ViewerPage)));
    rows.push_back(read("/api/files/list", bindMethod(h, &H::List)));
    // The whole request may carry several files of up to 100 MiB each.
    rows.push_back(write("/api/files/upload", bindMethod(h, &H::Upload), kFileUploadRequestLimit));
    rows.push_back(read("/api/files/get", bindMethod(h, &H::Get)));
    rows.push_back(read("/api/files/download/", bindMethod(h, &H::Download)));
    rows.push_back(write("/api/files/create", bindMethod(h, &H::Create)));
    // Room beyond the body limit, so an over-long save gets the handler's own 413.
    rows.push_back(write("/api/files/update", bindMethod(h, &H::Update), kFileUpdateBodyLimit + (1 << 20)));
    rows.push_back(write("/api/files/rename", bindMethod(h, &H::Rename)));
    rows.push_back(write("/api/files/delete", bindMethod(h, &H::Delete)));
    rows.push_back(write("/api/files/set-folder", bindMethod(h, &H::SetFolder)));
    rows.push_back(write("/api/files/convert", bindMethod(h, &H::Convert)));
    rows.push_back(read("/api/files/shares", bindMethod(h, &H::Shares)));
    rows.push_back(write("/api/files/set-shares", bindMethod(h, &H::SetShares)));
    rows.push_back(read("/api/files/preview", bindMethod(h, &H::FileSheetPreview)));
    rows.push_back(read("/api/files/lease", bindMethod(h, &H::LeaseState)));
    // Although it is a write row, LeaseAcquire takes its id from the query, while LeaseRelease
    // takes it from a JSON body.
    rows.push_back(write("/api/files/lease-acquire", bindMethod(h, &H::LeaseAcquire)));
    rows.push_back(write("/api/files/lease-release", bindMethod(h, &H::LeaseRelease)));
    // The extra 1 MiB lets a slightly over-long post reach SheetRelayPost, whose own
    // readObjectBody limit then decides the answer.
    rows.push_back(write("/api/files/relay", bindMethod(h, &H::SheetRelayPost), kSheetRelayBodyLimit + (1 << 20)));
    // SheetRelayStream writes to a ResponseWriter instead of returning a Reply, so this row's
    // response can stay open.
    rows.push_back(read("/api/files/relay/stream", bindMethod(h, &H::SheetRelayStream)));
    return rows;
}

}  // namespace qv::web
