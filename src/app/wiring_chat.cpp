// The chat route family: one ChatHandler per router, built from the environment (store
// handle, hub, task group, attachment folder, page shell, the phone-push senders), and the
// bots' machinery: the live-stream registry with its 15 s heartbeat, the webhook client (its
// own resolver guard and address check, so only judged addresses are dialled), the timer of
// retries, heartbeats and the draft reaper, and webhook secrets sealed with the mail-password
// key.
#include "app/wiring_chat.hpp"

#include "app/wiring_mail.hpp"

#include "chat/attachment_refs.hpp"
#include "chat/bots/drafts.hpp"
#include "chat/bots/notify.hpp"
#include "chat/bots/registry.hpp"
#include "chat/bots/timer.hpp"
#include "chat/bots/webhook.hpp"
#include "chat/bots/webhook_guard.hpp"
#include "chat/markdown.hpp"
#include "config/config.hpp"
#include "events/hub.hpp"
#include "net/client.hpp"
#include "store/chat/messages.hpp"
#include "store/handle.hpp"
#include "web/chat/chat_routes.hpp"

namespace qv::app {

namespace {

// Serves both as the delay before the first beat and as the pause between beats.
constexpr std::chrono::seconds kBotHeartbeat{15};

// The returned struct holds the only lasting strong reference to the timer. The closures made here
// hold it weakly, so releasing the struct lets the timer go even while work is queued in it.
std::shared_ptr<const web::ChatBotDeps> botDeps(const Env& env) {
    auto bots = std::make_shared<web::ChatBotDeps>();
    auto timer = std::make_shared<chat::bots::TimerThread>();
    bots->timer = timer;
    // Weak: closures waiting in the timer must not keep it alive.
    bots->after = [weak = std::weak_ptr<chat::bots::TimerThread>(timer)](std::chrono::milliseconds d,
                                                                         std::function<void()> fn) {
        // Once the timer is gone the work is dropped without being run, and the caller is not
        // told.
        if (auto t = weak.lock()) t->after(d, std::move(fn));
    };
    bots->streams = std::make_shared<chat::bots::BotStreamRegistry>();
    bots->resolver = net::newCaresResolver();
    bots->drafts = std::make_shared<chat::bots::BotDrafts>(env.clock);
    bots->sealSecret = [cfg = env.cfg](std::string_view secret) { return cfg->EncryptPassword(secret); };

    net::ClientOptions o;
    // The webhook client gets the guarded wrapper, while bots->resolver itself stays the plain one
    // for whoever else reads it.
    o.resolver = chat::bots::guardedResolver(bots->resolver);
    o.check = chat::bots::judgeWebhookAddresses;
    o.extraCAFile = net::outboundCAFileFromEnv();
    o.callbacks = env.tasks;
    chat::bots::WebhookDeps wd;
    wd.client = std::make_shared<net::Client>(std::move(o));
    wd.after = bots->after;
    wd.openSecret = [cfg = env.cfg](const std::string& stored) {
        // The inner closure borrows cfg from the outer one, so it serves only for the duration of
        // this call and must not be stored.
        return chat::bots::openStoredSecret(stored, [&cfg](std::string_view s) { return cfg->DecryptPassword(s); });
    };
    bots->webhooks = std::make_shared<chat::bots::WebhookDelivery>(std::move(wd));

    // The shared keep-alive of every bot stream, re-armed each turn while the timer lives.
    auto beat = std::make_shared<std::function<void()>>();
    *beat = [after = bots->after, weakReg = std::weak_ptr(bots->streams), clock = env.clock,
             weak = std::weak_ptr<std::function<void()>>(beat)] {
        // The registry is held weakly so that the beat does not prolong its life; without it the
        // turn just skips the heartbeat. The time passed is whole seconds since the epoch, cut and
        // not rounded: 12.9 s becomes 12.
        if (auto reg = weakReg.lock())
            reg->heartbeat(std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count());
        // The function refers to itself weakly because a strong capture would be a cycle that is
        // never freed. The closure waiting in the timer carries the strong reference from one turn
        // to the next. Re-arming comes after the heartbeat, so a beat that takes 1 s makes the
        // next one start about 16 s after this one did.
        if (auto self = weak.lock()) after(kBotHeartbeat, [self] { (*self)(); });
    };
    // From here this waiting closure is what keeps the beat alive, since the local pointer ends
    // with the function. If the timer drops it, the chain of beats ends.
    bots->after(kBotHeartbeat, [beat] { (*beat)(); });
    return bots;
}

}  // namespace

RouteFamily chatFamily() {
    return [](const Env& env) -> Result<std::vector<web::Registration>> {
        web::ChatDeps deps;
        deps.store = env.store;
        // Without a hub the broadcast function stays empty. The hub is captured as a plain
        // pointer, so it must outlive the handler.
        if (events::Hub* hub = env.hub) {
            deps.broadcast = [hub](std::string_view email, std::string_view type, const nlohmann::json& data) {
                hub->Broadcast(email, type, data);
            };
        }
        deps.tasks = env.tasks;
        // One sender is enough to install the hook; the loop inside skips the one that is null.
        // With neither, the hook stays empty.
        if (env.iosPush || env.androidPush) {
            deps.notifyChat = [ios = env.iosPush, android = env.androidPush](const web::ChatPush& p) {
                for (const auto& sender : {ios, android})
                    if (sender)
                        sender->NotifyChat(p.recipient, p.senderName, p.convLabel, p.preview, p.conversationID,
                                           p.threadRootID, p.kind);
            };
        }
        auto bots = botDeps(env);
        deps.bots = bots;
        // The closure keeps its own references to the stream registry and the webhook delivery,
        // the same objects that deps.bots holds, so a message reaches the streams and webhooks
        // that the bot routes work with. It takes the store handle and not a pool, so each message
        // uses the pool that the handle gives at that moment.
        deps.notifyBots = [store = env.store, nd = chat::bots::NotifyDeps{bots->streams, bots->webhooks}](
                              const store::ChatMessage& msg, const store::ChatConversation& conv) {
            chat::bots::NotifyBots(*store->pool(), nd, msg, conv);
        };
        deps.attachmentDir = env.cfg->AttachmentDir;
        auto shell = web::ShellTemplates::loadEmbedded();
        if (!shell) return shell.error().wrap("shell templates");
        deps.shell = *shell;
        deps.shellDeps = shellDeps(env);
        return web::chatRoutes(std::make_shared<const web::ChatHandler>(std::move(deps)));
    };
}

// Hands out the renderers as plain functions, so that their user needs only the sql-side types;
// the closures translate between those and the chat and store types.
ChatRendering chatRendering() {
    ChatRendering r;
    r.renderAndSanitize = [](std::string_view md) { return chat::RenderAndSanitize(md); };
    r.renderWithAttachments = [](std::string_view md, const sql::ChatAttachmentLookup& lookup) {
        chat::AttachmentLookup look;
        if (lookup) {
            // The caller's lookup is borrowed by reference, which holds because the adapter is
            // used only within this call. An empty lookup leaves the adapter empty too.
            look = [&lookup](int64_t id) -> std::optional<chat::AttachmentInfo> {
                auto info = lookup(id);
                if (!info) return std::nullopt;
                return chat::AttachmentInfo{info->IsImage, info->Filename, info->Size, "", info->Width, info->Height};
            };
        }
        // The order matters: attachment references are resolved in HTML that is already sanitised,
        // so what this step inserts does not pass through the sanitiser.
        return chat::RenderAttachmentRefs(chat::RenderAndSanitize(md), look);
    };
    // The reader borrows the pool by reference and must not outlive it. It keeps three outcomes
    // apart: a failed query is an error, an id without a row is a success holding an empty
    // optional, and a found row is copied into the record.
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
