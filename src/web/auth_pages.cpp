#include "web/auth_pages.hpp"

#include "embedded/templates.hpp"
#include "tmpl/loader.hpp"
#include "web/assets.hpp"

namespace qv::web {

namespace {

Result<tmpl::Set> pagesParse(const embed::Tree& templates, std::string_view name, std::string_view css) {
    auto text = tmpl::loadTemplate(templates, name, css);
    if (!text) return text.error();
    return tmpl::Set::parse(std::string(name), *text);
}

}  // namespace

Result<std::shared_ptr<const AuthPages>> AuthPages::load(const embed::Tree& templates, std::string_view css) {
    auto login = pagesParse(templates, "pages/login.html", css);
    if (!login) return login.error();
    auto reauth = pagesParse(templates, "pages/reauth.html", css);
    if (!reauth) return reauth.error();
    return std::shared_ptr<const AuthPages>(new AuthPages(std::move(*login), std::move(*reauth)));
}

Result<std::shared_ptr<const AuthPages>> AuthPages::loadEmbedded() {
    return load(qv::embedded::templates(), assets::TailwindCSS());
}

Result<std::string> AuthPages::login() const { return login_.render(login_.name(), tmpl::Value()); }

Result<std::string> AuthPages::reauth(std::string_view email) const {
    auto data = tmpl::Value::record({{"Email", email.empty() ? std::string("your account") : std::string(email)}});
    return reauth_.render(reauth_.name(), data);
}

}  // namespace qv::web
