/*
 * Sends notifications over the session bus and turns clicks on them into calls of the handler.
 * send starts a Notify call, and onSent later files the server's id under the text id, for
 * replacing, and the link under the server's id, for clicks. onSignal finds the link by that id,
 * so a click is recognised only after the reply has been handled. Without a bus, send just logs.
 */
#include "desktop/shell/notifier.hpp"

#include "util/log.hpp"

namespace qv::desktop::shell {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// What onSent needs once the reply arrives; send allocates it and onSent frees it, on failure too.
struct Pending {
    Notifier* self;
    std::string id;
    std::string url;
};

}  // namespace

Notifier::Notifier() {
    GError* err = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus_) {
        log::printf("[desktop] notifications unavailable: {}", err ? err->message : "no session bus");
        g_clear_error(&err);
        return;
    }
    // No sender or signal name is given, so every signal of this interface on this path arrives
    // and onSignal does the filtering.
    subscription_ = g_dbus_connection_signal_subscribe(bus_, nullptr, kName, nullptr, kPath, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, &Notifier::onSignal, this, nullptr);
}

Notifier::~Notifier() {
    // The subscription holds a bare `this`, so it is ended first, while the connection is still
    // held.
    if (bus_ && subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    if (bus_) g_object_unref(bus_);
}

void Notifier::send(const Notification& n, const std::string& appName) {
    if (!bus_) {
        log::write("[desktop] send notification: no session bus");
        return;
    }
    // 0 asks the server for a new notification; an id from an earlier reply replaces that one.
    uint32_t replaces = 0;
    if (auto it = serverIds_.find(n.id); it != serverIds_.end()) replaces = it->second;
    // The body may carry markup on most servers: outside texts are escaped for it.
    gchar* body = g_markup_escape_text(n.body.c_str(), -1);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Actions go as pairs of key and label: "default" is the key that comes back in ActionInvoked,
    // "Open" its label.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Our id travels along, so a notification can be told apart by what it announces.
    g_variant_builder_add(&hints, "{sv}", "x-quorvane-id", g_variant_new_string(n.id.c_str()));
    GVariant* params =
        g_variant_new("(susssasa{sv}i)", appName.c_str(), replaces, "", n.title.c_str(), body, &actions, &hints, -1);
    // g_variant_new has copied the text, so the escaped body can go before the call is made.
    g_free(body);
    g_dbus_connection_call(bus_, kName, kPath, kName, "Notify", params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                           5000, nullptr, &Notifier::onSent, new Pending{this, n.id, n.url});
}

void Notifier::onSent(GObject* src, GAsyncResult* res, gpointer data) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(data));
    GError* err = nullptr;
    GVariant* out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
    if (!out) {
        log::printf("[desktop] send notification: {}", err ? err->message : "no answer");
        g_clear_error(&err);
        return;
    }
    guint32 id = 0;
    g_variant_get(out, "(u)", &id);
    g_variant_unref(out);
    // The server chooses the id, so both maps can be filled only here.
    p->self->serverIds_[p->id] = id;
    p->self->links_[id] = p->url;
}

void Notifier::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* params, gpointer self) {
    auto* n = static_cast<Notifier*>(self);
    if (g_strcmp0(signal, "ActionInvoked") != 0 || !g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* action = nullptr;
    // "&s" borrows the text from params: action must not be freed, nor kept past this call.
    g_variant_get(params, "(u&s)", &id, &action);
    auto it = n->links_.find(id);
    if (it == n->links_.end()) return;  // not one of ours
    NotificationResponse r;
    r.actionId = g_strcmp0(action, "default") == 0 ? "DEFAULT_ACTION" : (action ? action : "");
    r.url = it->second;
    if (n->handler_) n->handler_(r);
}

}  // namespace qv::desktop::shell
