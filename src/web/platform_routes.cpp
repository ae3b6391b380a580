#include "web/platform_routes.hpp"

#include "http/reply.hpp"

namespace qv::web {

std::vector<Registration> eventRoutes(http::Handler stream) {
    return {{.pattern = "/api/events", .guard = Guard::Session, .handler = std::move(stream)}};
}

std::vector<Registration> plannedRoutes() {
    const http::Handler notBuilt = [](http::Request&, http::ResponseWriter& w) { http::notFound(w); };
    // clang-format off
    return {
        // Bot administration
        {.pattern = "/api/chat/admin/bots", .guard = Guard::Session, .handler = notBuilt},
        {.pattern = "/api/chat/admin/bots/create", .guard = Guard::Session, .writes = true, .handler = notBuilt},
        {.pattern = "/api/chat/admin/bots/invite", .guard = Guard::Session, .writes = true, .handler = notBuilt},
        {.pattern = "/api/chat/admin/bots/uninvite", .guard = Guard::Session, .writes = true, .handler = notBuilt},
        {.pattern = "/api/chat/admin/bots/rename", .guard = Guard::Session, .writes = true, .handler = notBuilt},
        {.pattern = "/api/chat/admin/bots/delete", .guard = Guard::Session, .writes = true, .handler = notBuilt},
        {.pattern = "/api/chat/admin/bots/channels", .guard = Guard::Session, .handler = notBuilt},
        // Bot API
        {.pattern = "/api/chat/bot/send", .guard = Guard::APIKey, .writes = true, .handler = notBuilt},
        {.pattern = "/api/chat/bot/upload", .guard = Guard::APIKey, .writes = true, .handler = notBuilt},
        {.pattern = "/api/chat/bot/register", .guard = Guard::APIKey, .writes = true, .handler = notBuilt},
        {.pattern = "/api/chat/bot/stream", .guard = Guard::APIKey, .writes = true, .handler = notBuilt},
        {.pattern = "/api/chat/bot/events", .guard = Guard::APIKey, .handler = notBuilt},
        {.pattern = "/api/chat/bot/messages", .guard = Guard::APIKey, .handler = notBuilt},
    };
    // clang-format on
}

}  // namespace qv::web
