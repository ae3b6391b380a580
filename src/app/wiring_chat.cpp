// The chat route family: one ChatHandler per router, built from the environment (store
// handle, hub, task group, attachment folder, page shell, the phone-push senders). Bots are not
// built in yet: their seam stays empty.
#include "app/wiring_chat.hpp"

#include "app/wiring_mail.hpp"

#include "chat/attachment_refs.hpp"
#include "chat/markdown.hpp"
#include "events/hub.hpp"
#include "store/chat/messages.hpp"
#include "web/chat/routes.hpp"

namespace qv::app {

RouteFamily chatFamily() {
    return [](const Env& env) -> Result<std::vector<web::Registration>> {
        web::ChatDeps deps;
        deps.store = env.store;
        if (events::Hub* hub = env.hub) {
            deps.broadcast = [hub](std::string_view email, std::string_view type, const nlohmann::json& data) {
                hub->Broadcast(email, type, data);
            };
        }
        deps.tasks = env.tasks;
        if (env.iosPush || env.androidPush) {
            deps.notifyChat = [ios = env.iosPush, android = env.androidPush](const web::ChatPush& p) {
                for (const auto& sender : {ios, android})
                    if (sender)
                        sender->NotifyChat(p.recipient, p.senderName, p.convLabel, p.preview, p.conversationID,
                                           p.threadRootID, p.kind);
            };
        }
        deps.attachmentDir = env.cfg->AttachmentDir;
        auto shell = web::ShellTemplates::loadEmbedded();
        if (!shell) return shell.error().wrap("shell templates");
        deps.shell = *shell;
        deps.shellDeps = shellDeps(env);
        return web::chatRoutes(std::make_shared<const web::ChatHandler>(std::move(deps)));
    };
}

ChatRendering chatRendering() {
    ChatRendering r;
    r.renderAndSanitize = [](std::string_view md) { return chat::RenderAndSanitize(md); };
    r.renderWithAttachments = [](std::string_view md, const sql::ChatAttachmentLookup& lookup) {
        chat::AttachmentLookup look;
        if (lookup) {
            look = [&lookup](int64_t id) -> std::optional<chat::AttachmentInfo> {
                auto info = lookup(id);
                if (!info) return std::nullopt;
                return chat::AttachmentInfo{info->IsImage, info->Filename, info->Size, "", info->Width, info->Height};
            };
        }
        return chat::RenderAttachmentRefs(chat::RenderAndSanitize(md), look);
    };
    r.readAttachmentOn = [](sql::Pool& db) -> sql::ChatAttachmentReader {
        return [&db](int64_t id) -> Result<std::optional<sql::ChatAttachmentRecord>> {
            auto a = store::GetChatAttachment(db, id);
            if (!a) return a.error();
            if (!*a) return std::optional<sql::ChatAttachmentRecord>();
            const store::ChatAttachment& row = **a;
            return std::optional<sql::ChatAttachmentRecord>(
                sql::ChatAttachmentRecord{row.ContentType, row.Filename, row.Size, row.Width, row.Height});
        };
    };
    return r;
}

}  // namespace qv::app
