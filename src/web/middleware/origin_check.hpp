// The cross-origin check: state-changing requests (PUT, POST, PATCH, DELETE) from another
// site are refused with 403, while the desktop shell's own requests are trusted.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "http/handler.hpp"

namespace qv::web {

// The host of the desktop window shell's pages. It sits under the reserved ".invalid"
// name, which no DNS answers, so no page a browser loads over the network can carry it.
inline constexpr std::string_view kShellOriginHost = "app.quorvane.invalid";

// The application-shell header: any non-empty value marks a request of the shell's proxies.
inline constexpr std::string_view kAppShellHeader = "X-QV-App";

inline constexpr std::string_view kCrossOriginRefusal = R"({"error":"cross-origin request rejected"})";

http::Handler OriginCheck(http::Handler inner);

bool isAppShellRequest(const http::Request& r);
// The Origin value names the host (and port) the client addressed; "null", unparsable
// values and values without a host never match.
bool originMatchesHost(std::string_view origin, std::string_view requestHost);
// host or host:port; a missing port equals 80 and 443; host and port ignore case.
bool equalHost(std::string_view a, std::string_view b);
// At the last ":" unless a "]" follows it; the port may be empty.
std::pair<std::string, std::string> splitHostPort(std::string_view hostport);

}  // namespace qv::web
