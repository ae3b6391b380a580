/*
 * Lets a signed-in user register a phone's push token, drop it again, and read or set that phone's
 * chat push scope. Each method takes its texts from the JSON body or the query, checks them, then
 * makes one store call keyed by the session's email. Faulty input answers 400, a NotFound from the
 * delete or the scope update 404, and other store failures 500.
 */
#include "web/push/push_handlers.hpp"

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "store/column_text.hpp"
#include "store/handle.hpp"
#include "store/push/devices.hpp"
#include "web/request_kit.hpp"

namespace qv::web {

namespace {

// 65536 bytes, the limit handed to readObjectBody for the bodies read through decodeTexts.
constexpr uint64_t kBodyLimit = 64 * 1024;

// The value is the text "1", not a number or true, so changing its type would change the wire
// form.
Reply ok() { return Reply::json(200, nlohmann::ordered_json{{"ok", "1"}}); }

// The body as one JSON object whose named members are text (null or absent: empty); unknown
// members are ignored. False when it does not decode so.
bool decodeTexts(const http::Request& r, std::initializer_list<std::pair<const char*, std::string*>> fields) {
    const ObjectBody body = readObjectBody(r, kBodyLimit);
    if (!body.ok()) return false;
    Members in(body.value);
    // The outputs are filled before in.ok() is known. After a false return they may already hold
    // some of the texts, so a caller has to drop them or stop.
    for (auto& [name, out] : fields) *out = in.textOr(name);
    return in.ok();
}

}  // namespace

Result<Reply> PushHandler::Register(http::Request& r) const {
    std::string token, platform, name, version;
    const bool decoded = decodeTexts(
        r, {{"device_token", &token}, {"platform", &platform}, {"device_name", &name}, {"app_version", &version}});
    // An undecodable body and an empty token share this one answer.
    if (!decoded || token.empty()) return Reply::jsonError(400, "device_token required");
    // Comes before the length checks and the upsert, so the store is given "ios" and not an empty
    // text.
    if (platform.empty()) platform = "ios";
    // The first text over its limit decides the message, in the order token, platform, name.
    for (auto over : {store::tooLongFor("device_token", token, store::kPushTokenChars),
                      store::tooLongFor("platform", platform, store::kPushPlatformChars),
                      store::tooLongFor("device_name", name, store::kPushDeviceNameChars)})
        if (over) return Reply::jsonError(400, *over);
    if (!store::UpsertPushDevice(*store_->pool(), auth::GetSessionEmail(r), platform, token, name))
        return Reply::jsonError(500, "register failed");
    return ok();
}

Result<Reply> PushHandler::Unregister(http::Request& r) const {
    std::string token, platform, name, version;
    if (!decodeTexts(
            r, {{"device_token", &token}, {"platform", &platform}, {"device_name", &name}, {"app_version", &version}}))
        token.clear();  // an undecodable body is no error here: the query may carry the token
    // The body's token wins; the query is asked when the body gave none.
    if (token.empty()) token = std::string(r.query().get("token"));
    if (token.empty()) return Reply::jsonError(400, "device_token required");
    // A NotFound passes the store's own message on, while other failures get a fixed text.
    if (Status st = store::DeletePushDeviceOf(*store_->pool(), auth::GetSessionEmail(r), token); !st)
        return st.error().is(ErrorKind::NotFound) ? Reply::jsonError(404, st.error().message)
                                                  : Reply::jsonError(500, "unregister failed");
    return ok();
}

Result<Reply> PushHandler::SetScope(http::Request& r) const {
    const std::string me = auth::GetSessionEmail(r);
    // One route serves both directions: GET reads the scope, any other method goes on to the
    // update below.
    if (r.method == "GET") {
        const std::string token(r.query().get("device_token"));
        if (token.empty()) return Reply::jsonError(400, "device_token required");
        auto scope = store::PushDeviceChatScopeOf(*store_->pool(), me, token);
        if (!scope) return Reply::jsonError(500, "lookup failed");
        return Reply::json(200, nlohmann::ordered_json{{"chat_notify_scope", *scope}});
    }
    std::string token, scope;
    if (!decodeTexts(r, {{"device_token", &token}, {"chat_notify_scope", &scope}}) || token.empty())
        return Reply::jsonError(400, "device_token required");
    // An absent scope decodes to "" and is refused here, although a GET may report "".
    if (scope != "all" && scope != "dm") return Reply::jsonError(400, "chat_notify_scope must be all or dm");
    if (Status st = store::SetPushDeviceChatScope(*store_->pool(), me, token, scope); !st)
        return st.error().is(ErrorKind::NotFound) ? Reply::jsonError(404, st.error().message)
                                                  : Reply::jsonError(500, "scope update failed");
    return ok();
}

std::vector<Registration> pushRoutes(std::shared_ptr<const PushHandler> p) {
    // The scope row leaves the changes-data flag false because its GET must reach the handler.
    return {
        {"/api/push/register", Guard::Session, DelegatedUse::None, true, false, bindMethod(p, &PushHandler::Register)},
        {"/api/push/register/unregister", Guard::Session, DelegatedUse::None, true, false,
         bindMethod(p, &PushHandler::Unregister)},
        {"/api/push/scope", Guard::Session, DelegatedUse::None, false, false, bindMethod(p, &PushHandler::SetScope)},
    };
}

}  // namespace qv::web
