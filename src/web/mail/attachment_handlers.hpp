// Attachment download helpers of MailboxHandler::ServeAttachment (declared in
// mailbox_handlers.hpp): which parts a browser may render in the page (the others download with
// text::contentDisposition).
#pragma once

#include <string>
#include <string_view>

namespace qv::web {

// Shown inline only with a content id and a raster image type from a fixed allow-list (PNG,
// JPEG, GIF, WebP, BMP, AVIF, ICO); SVG, HTML and everything else download.
bool servesInline(std::string_view contentType, std::string_view contentID);

}  // namespace qv::web
