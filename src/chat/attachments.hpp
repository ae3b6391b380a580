// Chat files: the extension table, image sizes read from the first bytes, the content-addressed
// file store under the attachment directory, who may claim or see an upload, and the download
// headers. No store and no HTTP; pure functions except the file store. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/file_write.hpp"
#include "util/result.hpp"

namespace qv::chat {

// The largest file an upload keeps (32 MiB).
inline constexpr uint64_t kMaxChatFileBytes = 33554432;
// What the upload route lets arrive: the file and room for the multipart framing; larger
// bodies are refused before they are read.
inline constexpr uint64_t kMaxChatUploadBody = kMaxChatFileBytes + 64 * 1024;
inline constexpr std::string_view kChatFileTooLarge = "file too large (max 32MB)";

// The lower-cased text after the last '.' of the last '/'-separated segment; empty for none.
std::string chatFileExtension(std::string_view filename);
// The content type of a file name by the extension table; application/octet-stream otherwise.
std::string chatAttachmentContentType(std::string_view filename);
// Exactly image/png, image/gif, image/jpeg and image/webp (never SVG).
bool isChatImageType(std::string_view contentType);

struct ImageDims {
    int64_t width = 0;
    int64_t height = 0;
};
// Pixel size from the header bytes of PNG, GIF, JPEG (first start-of-frame) and lossy or
// extended WebP, chosen by the content type; 0 and 0 when unknown. Never reads out of bounds.
ImageDims imageDims(std::string_view contentType, std::string_view data);
// The same for content read in pieces (a spooled upload): only the bytes the rules look at
// are read. A read error is returned as it is.
Result<ImageDims> imageDims(std::string_view contentType, const ContentSource& content);

// The 415 text for a refused name: the extension with its dot, quoted with backslash escapes.
std::string notAllowedTypeText(std::string_view filename);

// Where content with that hash lives: <dir>/chat/<first two digits>/<hash>.
std::string chatFilePath(std::string_view attachmentDir, std::string_view sha256Hex);
// Writes content at chatFilePath unless a file is already there (equal content shares one
// file). Owner-only: directories 0700 (existing ones narrowed), the file 0600.
// A spooled upload's own unnamed file on the same file system becomes the stored file as it
// is; other content is copied in pieces, never held whole. Errors only when the file could
// not be written.
Result<std::string> storeChatFile(std::string_view attachmentDir, std::string_view sha256Hex,
                                  const ContentSource& content);
Result<std::string> storeChatFile(std::string_view attachmentDir, std::string_view sha256Hex, std::string_view content);

// An attachment as the claim and render rules see it.
struct AttachmentAccess {
    int64_t messageID = 0;          // 0: not yet claimed
    std::string uploadedBy;         // empty: uploaded before uploaders were recorded
    int64_t boundConversation = 0;  // the claiming message's conversation, 0 when free
};
// A free upload may be claimed by its uploader (or by anyone when the uploader is unknown).
bool claimableBy(const AttachmentAccess& a, std::string_view sender);
// A message of `sender` in `conversation` shows an attachment's name and size when it could
// claim it, or when it is already bound in that conversation (or has no recorded uploader).
bool renderableFor(const AttachmentAccess& a, std::string_view sender, int64_t conversation);

}  // namespace qv::chat
