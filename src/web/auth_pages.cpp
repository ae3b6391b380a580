/*
 * Wraps the login and reauth template sets of a view registry in one shared, read-only object and
 * renders each by its set's own name.
 */
#include "web/auth_pages.hpp"

#include "web/views.hpp"

namespace qv::web {

std::shared_ptr<const AuthPages> AuthPages::from(const Views& views) {
    return std::shared_ptr<const AuthPages>(new AuthPages(views.login(), views.reauth()));
}

Result<std::shared_ptr<const AuthPages>> AuthPages::loadEmbedded() {
    auto views = Views::loadEmbedded();
    if (!views) return views.error();
    // The first star opens the Result, the second the pointer in it.
    return from(**views);
}

Result<std::string> AuthPages::login(bool mailConfig) const {
    return login_.render(login_.name(), tmpl::Value::record({{"MailConfig", mailConfig}}));
}

Result<std::string> AuthPages::reauth(std::string_view email) const {
    auto data = tmpl::Value::record({{"Email", email.empty() ? std::string("your account") : std::string(email)}});
    return reauth_.render(reauth_.name(), data);
}

}  // namespace qv::web
