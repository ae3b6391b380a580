// Rewrites applied to template texts as they are loaded from the embedded tree, and the
// loader itself. All are pure functions of their texts.
#pragma once

#include <string>
#include <string_view>

#include "embed/embed.hpp"
#include "util/result.hpp"

namespace qv::tmpl {

// The inline script installed in every full document: once per page it wraps fetch so
// that a request whose body is text of 1 to 8192 characters, and that does not carry the
// header yet, also carries the body percent-encoded in X-QV-Body-Mirror (the desktop
// shell's request front rebuilds bodies from it). Errors inside the wrapper are swallowed.
extern const std::string_view kBodyMirrorScript;

// The text without every region from start through the next end (both included). A start
// without an end after it leaves the rest of the text as it is.
std::string stripRegion(std::string_view text, std::string_view start, std::string_view end);
// Removes the passkey blocks: "<!-- qv-passkey-start -->" … "<!-- qv-passkey-end -->",
// then "// qv-passkey-js-start" … "// qv-passkey-js-end".
std::string stripPasskeyUI(std::string_view text);
// A line feed and kBodyMirrorScript right after the first "<head>"; texts without one
// come back unchanged.
std::string injectBodyMirror(std::string_view text);
// Replaces the first style-sheet link to /static/css/tailwind.css, through the next ">",
// by "<style>\n" css "\n</style>". Unchanged without such a link or without a ">" after it.
std::string inlineStylesheet(std::string_view text, std::string_view css);

// Reads name from tree and applies the three rewrites above, css being the embedded style
// sheet. A missing file: "failed to load template <name>: open <name>: file does not exist".
Result<std::string> loadTemplate(const embed::Tree& tree, std::string_view name, std::string_view css);

}  // namespace qv::tmpl
