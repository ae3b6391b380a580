// The server's services for tests of its routes alone: no mail loops, no queue workers and no
// ownership reconciler run beside the requests.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "app/services.hpp"
#include "config/config.hpp"
#include "desktop/data/mailconfig.hpp"
#include "store/handle.hpp"
#include "support/test_env.hpp"
#include "web/routes.hpp"

namespace qv::app {

inline Services routesOnlyServices(config::EnvLookup env) {
    Services s = defaultServices(std::move(env));
    s.bindMailLoops = nullptr;
    s.startIdleLoopsForAllUsers = nullptr;
    s.newOutboxWorker = nullptr;
    s.newSchedulerWorker = nullptr;
    s.ownershipReconciler = nullptr;
    return s;
}

struct RoutesOnlyApp {
    std::shared_ptr<config::Config> cfg;
    std::unique_ptr<App> app;
};

// The server of routesOnlyServices on an SQLite store in dataDir, with the desktop's own routes,
// its mail servers refusing at once; `seen` is shown every row, test-only ones too, as the App receives it.
inline Result<RoutesOnlyApp> assembleRoutesOnly(const std::string& dataDir,
                                                std::function<void(const web::Registration&)> seen) {
    auto cfg = std::make_shared<config::Config>();
    cfg->DBName = "sqlite";
    cfg->SQLitePath = dataDir + "/store.db";
    cfg->JWTSecret = "0123456789abcdef0123456789abcdef-routes";
    cfg->EncryptionKey = std::string(32, 'r');
    config::MailServerSettings mail;
    mail.IMAPHost = mail.SMTPHost = "127.0.0.1";
    mail.IMAPPort = mail.SMTPPort = testing::closedLoopbackPort();
    cfg->SetMailServer(mail);
    Options opts;
    opts.env = config::mapEnv({});
    opts.connect.env = config::mapEnv({});
    opts.store = std::make_shared<store::Handle>();
    Services s = routesOnlyServices(opts.env);
    // The desktop's own routes too: a server given a data folder serves them.
    s.newDesktopConfigHandler = [](const std::string& folder) {
        return std::make_shared<desktop::MailConfigHandler>(folder);
    };
    for (auto& family : s.routes) {
        family = [inner = family, seen](const Env& env) {
            auto rows = inner(env);
            if (rows)
                for (const auto& r : *rows) seen(r);
            return rows;
        };
    }
    auto built = NewDesktop(cfg, dataDir, std::move(s), opts);
    if (!built) return built.error();
    return RoutesOnlyApp{std::move(cfg), std::move(*built)};
}

}  // namespace qv::app
