// Small rewrites of HTML texts used by the mail and calendar display functions. Link
// targets are html::addLinkTarget's.
#pragma once

#include <string>
#include <string_view>

namespace qv::tmpl {

// Holds back remote images: every src attribute whose quoted value starts with "http" or
// "//" is renamed data-src.
std::string holdBackRemoteImages(std::string_view html);

// The first blank-separated word of a location that starts with "http://" or "https://",
// or empty text.
std::string meetingJoinURL(std::string_view location);

}  // namespace qv::tmpl
