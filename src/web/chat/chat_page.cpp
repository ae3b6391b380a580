// The /chat page: the app shell around the chat panes; the page script reads everything else
// from the chat API.
#include "auth/context.hpp"
#include "http/reply.hpp"
#include "store/handle.hpp"
#include "store/user_settings.hpp"
#include "web/chat/chat_handler.hpp"
#include "web/request_kit.hpp"

namespace qv::web {

Result<Reply> ChatHandler::Page(http::Request& r) const {
    const std::string me = auth::GetSessionEmail(r);
    if (me.empty()) return redirectReply(r, "/login", 303);
    if (!deps_.shell) return Reply::plainError(500, "Template error: chat page not loaded");
    tmpl::Value settings;
    bool dark = false;
    if (auto s = store::GetUserSettings(*db(), me)) {
        settings = settingsValue(*s);
        dark = s->DarkMode;
    }
    const tmpl::Value page = tmpl::Value::record(
        {{"ChatEmail", me}, {"ChatIsAdmin", auth::GetIsAdmin(r)}, {"DarkMode", dark}, {"Settings", settings}});
    return Reply::capture(
        [&](http::ResponseWriter& w) { renderAppShell(*deps_.shell, deps_.shellDeps, r, w, "chat", page); });
}

}  // namespace qv::web
