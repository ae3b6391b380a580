// The sheets' co-editing relay: posting the engine's commands and the relay stream.
#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "files/access.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/stream.hpp"
#include "store/files/file_shares.hpp"
#include "store/files/user_files.hpp"
#include "store/handle.hpp"
#include "util/log.hpp"
#include "web/files/file_access.hpp"
#include "web/files/files_handlers.hpp"

namespace qv::web {

namespace {

using namespace files;
using nlohmann::ordered_json;
using qv::files::Access;

// Selection moves are presence, not edits: never stored or sent on.
bool isSelection(std::string_view command) { return command == "selection.set" || command == "selection.move"; }

size_t utf8Chars(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// A cursor as a client sends it: leading spaces, an optional sign, digits up to the first other
// character; anything unreadable counts as 0.
int64_t parseCursor(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        const int d = s[i] - '0';
        if (v > (INT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    return negative ? -v : v;
}

enum class Decoded { Ok, Invalid, NameTooLong, TooLarge };

// The post's commands to store, in order; selection moves and commands without a name or
// parameters are left out. Invalid: the body is not a relay post. A well-formed post that breaks
// a bound gives the first bound it breaks, and `out` is then not to be stored.
Decoded decodeCommands(const nlohmann::json& body, int64_t& id, std::vector<store::SheetCommand>& out) {
    auto idIt = body.find("id");
    if (idIt == body.end() || !idIt->is_number_integer()) return Decoded::Invalid;
    id = idIt->get<int64_t>();
    if (id == 0) return Decoded::Invalid;
    auto list = body.find("commands");
    if (list == body.end() || list->is_null()) return Decoded::Ok;
    if (!list->is_array()) return Decoded::Invalid;
    Decoded bound = Decoded::Ok;
    for (const auto& c : *list) {
        if (!c.is_object()) return Decoded::Invalid;
        std::string name;
        if (auto n = c.find("id"); n != c.end() && !n->is_null()) {
            if (!n->is_string()) return Decoded::Invalid;
            name = n->get<std::string>();
        }
        auto p = c.find("params");
        if (name.empty() || p == c.end() || p->is_null() || isSelection(name) || bound != Decoded::Ok) continue;
        // MariaDB's command column holds 128 characters: a longer name would fail there after
        // part of the check, so it is refused up front on both stores.
        if (utf8Chars(name) > store::kSheetCommandNameMax) {
            bound = Decoded::NameTooLong;
            continue;
        }
        std::string params = p->dump();
        if (params.size() > store::kSheetParamsMax) {
            bound = Decoded::TooLarge;
            continue;
        }
        out.push_back({std::move(name), std::move(params)});
    }
    return bound;
}

// 400 "Not a sheet" for an entry of another kind; a failed lookup 404 "File not found" when
// missingIsNotFound (the post), else 400 "Not a sheet" (the stream). None for a sheet.
std::optional<Reply> notASheet(sql::Pool& db, int64_t id, bool missingIsNotFound) {
    auto f = store::GetUserFileViewer(db, id);
    if (!f && missingIsNotFound) return Reply::jsonError(404, "File not found");
    if (!f || f->Kind != "sheet") return Reply::jsonError(400, "Not a sheet");
    return std::nullopt;
}

}  // namespace

Result<Reply> FilesHandler::SheetRelayPost(http::Request& r) const {
    if (!deps_.relay.publishOps) return Reply::jsonError(503, "Relay unavailable");
    ObjectBody body = readObjectBody(r, kSheetRelayBodyLimit);
    if (!body.ok()) return bodyRefusal(body.status);
    int64_t id = 0;
    std::vector<store::SheetCommand> commands;
    const Decoded decoded = decodeCommands(body.value, id, commands);
    if (decoded == Decoded::Invalid) return Reply::jsonError(400, "Invalid request");
    const std::string email = auth::GetEmail(r);
    const std::shared_ptr<sql::Pool> pool = db();
    const Access access = store::FileShareAccess(*pool, email, id);
    if (access == Access::None) return Reply::jsonError(404, "File not found");
    if (access != Access::Edit) return Reply::jsonError(403, "Read-only: editors only");
    if (auto refused = notASheet(*pool, id, true)) return std::move(*refused);
    if (decoded == Decoded::NameTooLong) return Reply::jsonError(400, "Invalid request");
    if (decoded == Decoded::TooLarge) return Reply::jsonError(413, "Command too large");
    int64_t acked = 0;
    if (!commands.empty()) {
        auto stored = store::AppendSheetOps(*pool, id, email, commands);
        if (!stored) {
            log::printf("[sheets] relay post of {} on file {} failed: {}", email, id, stored.error().message);
            return Reply::jsonError(500, "Relay failed");
        }
        if (!stored->empty()) {
            acked = stored->back().Seq;
            deps_.relay.publishOps(id, std::move(*stored));
        }
    }
    return Reply::json(200, ordered_json{{"success", true}, {"acked", acked}});
}

void FilesHandler::SheetRelayStream(http::Request& r, http::ResponseWriter& w) const {
    if (!deps_.relay.openStream) return writeJSONError(w, 503, "Relay unavailable");
    auto id = queryInt(r, "id");
    if (!id || *id == 0) return writeJSONError(w, 400, "Invalid ID");
    const std::string email = auth::GetEmail(r);
    const std::shared_ptr<sql::Pool> pool = db();
    if (store::FileShareAccess(*pool, email, *id) == Access::None) return writeJSONError(w, 404, "File not found");
    if (auto refused = notASheet(*pool, *id, false)) return sendReply(w, *refused);
    const int64_t after = parseCursor(r.query().get("after"));

    // Re-checked at each keep-alive: the session still stands and the caller may still read.
    SheetRelayHooks::Check session = deps_.relay.session ? deps_.relay.session(r) : SheetRelayHooks::Check();
    SheetRelayHooks::Check check = [session, store = deps_.store, email, file = *id]() -> Result<bool> {
        if (session) {
            auto ok = session();
            if (!ok || !*ok) return ok;
        }
        return store::FileShareAccess(*store->pool(), email, file) != Access::None;
    };

    w.header().set("Content-Type", "text/event-stream");
    w.header().set("Cache-Control", "no-cache");
    w.header().set("X-Accel-Buffering", "no");
    w.header().set("Connection", "keep-alive");
    auto stream = w.startStream(deps_.relay.streamQueue);
    deps_.relay.openStream(std::move(stream), *id, email, after, pool, std::move(check));
}

}  // namespace qv::web
