// Escaping of one inserted value for the page context it lands in (see context.hpp).
// Plain values can never leave their context: quotes, tags and script or style ends are
// escaped, unsafe URL schemes and CSS become "#ZgotmplZ" / "ZgotmplZ". Trusted values
// pass unchanged where their kind matches: HTML in text, script in script, URL in URLs,
// CSS in style.
#pragma once

#include <string>

#include "tmpl/context.hpp"
#include "tmpl/value.hpp"

namespace qv::tmpl {

// The marker written in place of a value that is unsafe where it lands.
inline constexpr std::string_view kFilterFailsafe = "ZgotmplZ";

// c is the nudged context of the action (nudge()); its state is never Error.
void escapeValue(std::string& out, const Context& c, const Value& v);

}  // namespace qv::tmpl
