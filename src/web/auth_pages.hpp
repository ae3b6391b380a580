// The sign-in and password re-entry pages, parsed once at start from the embedded templates
// (pages/login.html, pages/reauth.html) after the page-text rewrites of tmpl/loader.hpp.
// Immutable after load: rendering is safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "embed/embed.hpp"
#include "tmpl/template.hpp"
#include "util/result.hpp"

namespace qv::web {

class AuthPages {
public:
    // Errors: a missing template or one that does not parse.
    static Result<std::shared_ptr<const AuthPages>> load(const embed::Tree& templates, std::string_view css);
    // The embedded templates with the embedded style sheet.
    static Result<std::shared_ptr<const AuthPages>> loadEmbedded();

    Result<std::string> login() const;
    // The address in place of {{.Email}} (escaped by context); "your account" when empty.
    Result<std::string> reauth(std::string_view email) const;

private:
    AuthPages(tmpl::Set login, tmpl::Set reauth) : login_(std::move(login)), reauth_(std::move(reauth)) {}
    tmpl::Set login_, reauth_;
};

}  // namespace qv::web
