// The static assets: the browser files carried in the executable (web/static plus the
// generated style sheet and script libraries), served under /static/, and their version.
//
// A folder on disk takes the place of the embedded tree only when the development
// setting names one (SetDiskFolder) and a status query on it succeeds.
#pragma once

#include <string>
#include <string_view>

#include "embed/embed.hpp"
#include "http/handler.hpp"
#include "http/router.hpp"
#include "util/result.hpp"

namespace qv::web::assets {

// The embedded tree.
const embed::Tree& All();

// The development override folder; empty (the default) serves the embedded tree only.
// Set once at start, before the routes are built.
void SetDiskFolder(std::string folder);
std::string DiskFolder();

// The file server for URL prefix (the route table passes "/static/"): the disk folder when
// it is set and exists at this call, else the embedded tree. Paths without the prefix
// answer 404; an empty prefix gives the file server itself.
http::Handler Handler(std::string_view prefix);

// Computed afresh on each call (disk folder or embedded tree, as Handler chooses). The
// server calls it once at start and keeps the value.
std::string AssetVersion();

// css/tailwind.css from the embedded tree, never from disk. Stops the process when missing.
std::string_view TailwindCSS();

// /api/asset-version: {"version":"<version>"} without white space or line feed,
// Content-Type application/json, Cache-Control no-store; any method.
http::Handler AssetVersionAPI(std::string version);

// Registers /static/ (the file server under cacheStatic) and /api/asset-version, both open,
// with the version computed at start.
Status RegisterRoutes(http::Router& router, const std::string& version);

}  // namespace qv::web::assets
