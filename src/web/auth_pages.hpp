// The sign-in and password re-entry pages (pages/login.html, pages/reauth.html), rendered from
// the view registry's sets (web/views.hpp). Immutable: rendering is safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tmpl/template.hpp"
#include "util/result.hpp"

namespace qv::web {

class Views;

class AuthPages {
public:
    static std::shared_ptr<const AuthPages> from(const Views& views);
    // The embedded registry's (Views::loadEmbedded); its error when a text does not parse.
    static Result<std::shared_ptr<const AuthPages>> loadEmbedded();

    // mailConfig: whether this server serves /api/desktop/mail-config, which the page then asks
    // whether the first-run mail-server form is due.
    Result<std::string> login(bool mailConfig) const;
    // The address in place of {{.Email}} (escaped by context); "your account" when empty.
    Result<std::string> reauth(std::string_view email) const;

private:
    AuthPages(tmpl::Set login, tmpl::Set reauth) : login_(std::move(login)), reauth_(std::move(reauth)) {}
    tmpl::Set login_, reauth_;
};

}  // namespace qv::web
