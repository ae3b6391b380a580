// Attachment download helpers of MailboxHandler::ServeAttachment (declared in
// mailbox_handlers.hpp): which parts a browser may render in the page, and the
// Content-Disposition of the others.
#pragma once

#include <string>
#include <string_view>

namespace qv::web {

// Shown inline only with a content id and a raster image type from a fixed allow-list (PNG,
// JPEG, GIF, WebP, BMP, AVIF, ICO); SVG, HTML and everything else download.
bool servesInline(std::string_view contentType, std::string_view contentID);

// `attachment; filename="<name>"; filename*=UTF-8''<percent-encoded name>` with CR, LF, other
// control characters, double quotes and backslashes dropped from the quoted form; the quoted
// form keeps ASCII only ("_" for other bytes). An empty (or fully stripped) name gives
// `attachment`.
std::string contentDisposition(std::string_view filename);

}  // namespace qv::web
