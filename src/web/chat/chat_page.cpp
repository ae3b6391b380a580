// The /chat page: the app shell around the chat panes; the page script reads everything else
// from the chat API.
#include "auth/context.hpp"
#include "web/chat/chat_handler.hpp"
#include "web/request_kit.hpp"

namespace qv::web {

Result<Reply> ChatHandler::Page(http::Request& r) const {
    const std::string me = auth::GetSessionEmail(r);
    if (me.empty()) return redirectReply(r, "/login", 303);
    if (!deps_.shell) return Reply::plainError(500, "Template error: chat page not loaded");
    return pageReply(*deps_.shell, deps_.shellDeps, r, "chat",
                     {{"ChatEmail", me}, {"ChatIsAdmin", auth::GetIsAdmin(r)}});
}

}  // namespace qv::web
