// Small rewrites of HTML texts used by the mail and calendar display functions.
#pragma once

#include <string>
#include <string_view>

namespace qv::tmpl {

// Opens links in a new browsing context: every opening "<a" tag (white space after "a")
// without a target= attribute and whose href does not start with "#" gets
// ` target="_blank" rel="noopener noreferrer"` before its closing ">" or "/>". Texts
// without "<a " (any case) come back unchanged.
std::string addLinkTarget(std::string_view html);

// Holds back remote images: every src attribute whose quoted value starts with "http" or
// "//" is renamed data-src.
std::string holdBackRemoteImages(std::string_view html);

// The first blank-separated word of a location that starts with "http://" or "https://",
// or empty text.
std::string meetingJoinURL(std::string_view location);

}  // namespace qv::tmpl
