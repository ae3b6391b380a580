// The sheets' co-editing relay: posting the engine's commands and the relay stream.
#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/stream.hpp"
#include "store/files/file_shares.hpp"
#include "store/files/user_files.hpp"
#include "store/handle.hpp"
#include "util/log.hpp"
#include "web/files/file_access.hpp"
#include "web/files/files_handlers.hpp"
#include "web/json_body.hpp"

namespace qv::web {

namespace {

using namespace files;
using nlohmann::ordered_json;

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
// missingIsNotFound (the post), else 400 "Not a sheet" (the stream). True for a sheet.
bool requireSheet(sql::Pool& db, http::ResponseWriter& w, int64_t id, bool missingIsNotFound) {
    auto f = store::GetUserFileViewer(db, id);
    if (!f && missingIsNotFound) {
        jsonError(w, 404, "File not found");
        return false;
    }
    if (!f || f->Kind != "sheet") {
        jsonError(w, 400, "Not a sheet");
        return false;
    }
    return true;
}

}  // namespace

void FilesHandler::SheetRelayPost(http::Request& r, http::ResponseWriter& w) const {
    if (!deps_.relay.publishOps) return jsonError(w, 503, "Relay unavailable");
    nlohmann::json body;
    switch (readJSONBodyMax(r, w, body, kSheetRelayBodyLimit)) {
        case BodyRead::TooLarge: return;
        case BodyRead::Invalid: return jsonError(w, 400, "Invalid request");
        case BodyRead::Ok: break;
    }
    if (!body.is_object()) return jsonError(w, 400, "Invalid request");
    int64_t id = 0;
    std::vector<store::SheetCommand> commands;
    const Decoded decoded = decodeCommands(body, id, commands);
    if (decoded == Decoded::Invalid) return jsonError(w, 400, "Invalid request");
    const std::string email = auth::GetEmail(r);
    const std::shared_ptr<sql::Pool> pool = db();
    const int access = store::FileShareAccess(*pool, email, id);
    if (access == 0) return jsonError(w, 404, "File not found");
    if (access < 2) return jsonError(w, 403, "Read-only: editors only");
    if (!requireSheet(*pool, w, id, true)) return;
    if (decoded == Decoded::NameTooLong) return jsonError(w, 400, "Invalid request");
    if (decoded == Decoded::TooLarge) return jsonError(w, 413, "Command too large");
    int64_t acked = 0;
    if (!commands.empty()) {
        auto stored = store::AppendSheetOps(*pool, id, email, commands);
        if (!stored) {
            log::printf("[sheets] relay post of {} on file {} failed: {}", email, id, stored.error().message);
            return jsonError(w, 500, "Relay failed");
        }
        if (!stored->empty()) {
            acked = stored->back().Seq;
            deps_.relay.publishOps(id, std::move(*stored));
        }
    }
    jsonReply(w, ordered_json{{"success", true}, {"acked", acked}});
}

void FilesHandler::SheetRelayStream(http::Request& r, http::ResponseWriter& w) const {
    if (!deps_.relay.openStream) return jsonError(w, 503, "Relay unavailable");
    auto id = queryInt(r, "id");
    if (!id || *id == 0) return jsonError(w, 400, "Invalid ID");
    const std::string email = auth::GetEmail(r);
    const std::shared_ptr<sql::Pool> pool = db();
    if (store::FileShareAccess(*pool, email, *id) == 0) return jsonError(w, 404, "File not found");
    if (!requireSheet(*pool, w, *id, false)) return;
    const int64_t after = parseCursor(r.query().get("after"));

    // Re-checked at each keep-alive: the session still stands and the caller may still read.
    SheetRelayHooks::Check session = deps_.relay.session ? deps_.relay.session(r) : SheetRelayHooks::Check();
    SheetRelayHooks::Check check = [session, store = deps_.store, email, file = *id]() -> Result<bool> {
        if (session) {
            auto ok = session();
            if (!ok || !*ok) return ok;
        }
        return store::FileShareAccess(*store->pool(), email, file) > 0;
    };

    w.header().set("Content-Type", "text/event-stream");
    w.header().set("Cache-Control", "no-cache");
    w.header().set("X-Accel-Buffering", "no");
    w.header().set("Connection", "keep-alive");
    auto stream = w.startStream(deps_.relay.streamQueue);
    deps_.relay.openStream(std::move(stream), *id, email, after, pool, std::move(check));
}

}  // namespace qv::web
