// The account settings: the page of each application's scope and the read and update endpoint.
// Handlers hold only immutable values and run on any request thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "util/result.hpp"
#include "web/reply.hpp"
#include "web/shell.hpp"

namespace qv::web {

struct SettingsApp {
    std::string AppScope;  // "", "chat", "calendar", "notes", "contacts"
    std::string BackURL;   // "" for mail
};
// The first rule whose prefix begins the path wins; anything else is the mail scope.
SettingsApp parseSettingsApp(std::string_view path);

class SettingsHandler {
public:
    SettingsHandler(std::shared_ptr<const ShellTemplates> shell, ShellDeps deps)
        : shell_(std::move(shell)), deps_(std::move(deps)) {}
    Result<Reply> GetSettings(http::Request& r) const;
    // Body: one JSON object (null counts as {}); a member of the wrong type answers 400
    // "Invalid request" before anything is stored. Writes are separate statements.
    Result<Reply> UpdateSettings(http::Request& r) const;
    // /api/settings: GET and HEAD read; POST, PUT, PATCH and DELETE update; anything else 405.
    Result<Reply> API(http::Request& r) const;
    Result<Reply> Page(http::Request& r) const;

private:
    std::shared_ptr<const ShellTemplates> shell_;
    ShellDeps deps_;
};

}  // namespace qv::web
