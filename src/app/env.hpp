// The environment object: everything a route family, handler or worker is built with, made once
// by NewDesktop and handed to each of them explicitly. Nothing reaches the store, the clock or
// the hub through a process global.
//
// The store handle is swappable (the live database switch installs another pool while
// requests in flight keep theirs). The Env outlives every route, handler and worker made from
// it: the App owns it and ends those first.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "mail/imap/connect.hpp"
#include "store/maintenance.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::config {
class Config;
class Zone;
}  // namespace qv::config
namespace qv::events {
class Hub;
class Heartbeats;
class SheetHub;
}  // namespace qv::events
namespace qv::store {
class Handle;
}
namespace qv::util {
class TaskGroup;
}
namespace qv::net {
class Client;
}
namespace qv::mail::outbox {
struct OutgoingMessage;
}
namespace qv::mail::sync {
class ProgressTracker;
}

namespace qv::app {

class PushSender;
class DesktopConfigHandler;

// Submits one formatted message to the configured SMTP relay; the message text as built, for
// the Sent copy (mail/smtp/sender.hpp). Thread-safe.
using SMTPSend = std::function<Result<std::string>(const mail::outbox::OutgoingMessage&)>;

struct Env {
    std::shared_ptr<store::Handle> store;  // never null
    // Set while a live database switch runs; never null.
    std::shared_ptr<store::MaintenanceFlag> maintenance = std::make_shared<store::MaintenanceFlag>();
    std::shared_ptr<config::Config> cfg;  // never null; read once at start
    std::shared_ptr<const Clock> clock;   // never null
    // Wall-clock texts and "today" (DISPLAY_TZ, else the server's zone), and the server's own
    // zone; never null, resolved once when the Env is built.
    const config::Zone* displayZone = nullptr;
    const config::Zone* localZone = nullptr;
    events::Hub* hub = nullptr;  // this node's live-event hub; never null once built
    // The keep-alive ticks of every long-lived stream (event streams, sheet relay streams) on
    // one thread; never null once built.
    std::shared_ptr<events::Heartbeats> heartbeats;
    // The sheets' co-editing fan-out of this node, on `heartbeats`; never null once built.
    std::shared_ptr<events::SheetHub> sheets;
    std::string dataDir;      // the desktop data folder; empty on a server
    bool mailConfig = false;  // /api/desktop/mail-config is served (a data folder and its handler)
    // The desktop mail-server settings of the data folder; null on a server without one.
    std::shared_ptr<DesktopConfigHandler> desktopConfig;
    // Every IMAP connection of the mail features (sync, new-mail loops) and every submission
    // (compose, scheduled sending) goes through these; both read the settings at each call.
    mail::imap::Connector imap;  // never empty
    SMTPSend smtp;               // never empty
    // Bounded background work that outlives a request (Sent copies, safety polls, pushes);
    // the App joins it after the routes and loops that use it.
    std::shared_ptr<util::TaskGroup> tasks;
    // The full synchronisations' progress (the administration console reads it; the new-mail
    // check waits while an account's run is active). Never null; stamped with `clock`.
    std::shared_ptr<mail::sync::ProgressTracker> progress;
    // The one outbound HTTP client (push services); its completions run on `tasks`.
    std::shared_ptr<net::Client> http;
    // The phone-push senders that were configured at start; null for a platform that is off.
    std::shared_ptr<PushSender> iosPush, androidPush;
};

}  // namespace qv::app
