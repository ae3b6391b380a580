// The page rewrite of suite windows: every HTML page a suite window receives from its instance
// is turned, on its bytes (never parsed), into a page of that window: desktop flags on, no
// new-window targets, switcher links that launch the sibling application, the shell runtime
// with the suite bridge and update banner loaded, passkey regions gone, the body mirror in.
//
// Pure functions of their inputs; the two switcher patterns are compiled once, on first use.
// Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::desktop::hosted {

// The suite bridge script's file name under /static/js/: also the marker by which a page that
// already loads it is recognised.
inline constexpr std::string_view kBridgeScriptName = "qv-suite-bridge.js";
inline constexpr std::string_view kBridgeScriptPath = "/static/js/qv-suite-bridge.js";
inline constexpr std::string_view kBannerScriptPath = "/static/js/desktop-update.js";
// Where the window shell's own runtime is requested by the loader.
inline constexpr std::string_view kRuntimeScriptPath = "/static/js/desktop-runtime.js";

// Largest decoded page; beyond it the decode fails and the proxy passes the bytes on unchanged.
inline constexpr size_t kMaxDecodedPage = 64u << 20;

// The whole rewrite, steps in order; a page without "<head" comes back unchanged. An empty
// mirror script skips the mirror step.
std::string RewriteHTML(std::string_view page, std::string_view mirrorScript);
// "<script>window.__qvSuiteStartRoute = "<route>";</script>\n" right after the first "<head>"
// (the route as a JSON string, so nothing in it ends the script); unchanged without "<head>".
std::string injectStartRoute(std::string_view page, std::string_view route);

// Every ` target="_blank"`, then ` target='_blank'`, then ` target=_blank` removed.
std::string stripBlankTargets(std::string_view page);
// Switcher links (onclick="toggleNavSwitcher()") to /contacts, /calendar, /notes, /chat and
// under /mailbox/ call qvSuiteLaunch instead of navigating; their other attributes stay.
std::string rewriteSwitcherLaunchers(std::string_view page);
// Every region from `start` through the next `end` removed, searching from the beginning each
// time; a start without an end after it stays with the rest of the page.
std::string stripRegions(std::string_view page, std::string_view start, std::string_view end);
// The one script element that loads the runtime, the suite bridge and the update banner.
std::string_view loaderScript();

// A whole-body gzip decode (concatenated members included). Errors: the stream's
// ("gunzip: …"), or "gunzip: decoded body exceeds 64 MiB" past `cap`.
Result<std::string> gunzip(std::string_view bytes, size_t cap = kMaxDecodedPage);

}  // namespace qv::desktop::hosted
