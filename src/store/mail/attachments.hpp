// Attachment store: message parts kept in `attachments`, content included, one row per
// distinct content of an account (SHA-256), and one `message_inline_images` link for every
// message that carries it, the first one included.
//
// Every read takes the acting account and answers only for its messages and rows; another
// account's message or attachment reads as absent. Plain functions on the caller's pool and
// thread, no locks; store errors come back unchanged.
//
// A row whose content lives in a file (`storage_path`) is read only through
// ReadAttachmentBytes, and only when the file lies inside the configured attachment folder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/mail/attachment.hpp"
#include "util/result.hpp"

namespace qv::sql {
class Pool;
class Tx;
}  // namespace qv::sql

namespace qv::store {

// A part is an inline image when it has a content id and an image/* type (any letter case).
bool isInlineImage(std::string_view contentID, std::string_view contentType);

// Stores the part for the account's message: links an existing row of the account with the
// same content, or inserts a new row and links it. Returns the row id now holding the
// content; 0 and no error when the message is not the account's. A failed link insert returns
// its error and leaves the new row in place.
Result<int64_t> InsertAttachment(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view filename,
                                 std::string_view contentType, std::string_view contentID, std::string_view content);
// The message's downloadable parts, own rows then linked rows, each by id; no content.
Result<std::vector<Attachment>> GetAttachments(sql::Pool& db, std::string_view email, int64_t messageID);
// Every linked part of the message with content, the content id taken from the link.
Result<std::vector<Attachment>> GetInlineAttachments(sql::Pool& db, std::string_view email, int64_t messageID);
// The row with content; the store's no-row error when it is not the account's.
Result<Attachment> GetAttachmentContent(sql::Pool& db, std::string_view email, int64_t id);
// The row with content and OwnerEmail; none when it is not the account's.
Result<std::optional<Attachment>> GetAttachmentContentWithOwner(sql::Pool& db, std::string_view email, int64_t id);
// The account that owns the attachment (through its owner message), for the download's
// delegation check; none when there is no such row. Reads no content.
Result<std::optional<std::string>> GetAttachmentOwner(sql::Pool& db, int64_t id);
Result<bool> HasInlineAttachments(sql::Pool& db, std::string_view email, int64_t messageID);
Result<bool> HasFileAttachments(sql::Pool& db, std::string_view email, int64_t messageID);
Status SetHasAttachments(sql::Pool& db, std::string_view email, int64_t messageID, bool has);
// Distinct attachments of the message, own or linked, inline images included.
Result<int64_t> GetAttachmentCount(sql::Pool& db, std::string_view email, int64_t messageID);

// The attachment's bytes: the stored content, or else the file at its storage_path, which
// must resolve (symbolic links followed) to a regular file inside `attachmentDir`; a relative
// path is taken from that folder.
Result<std::string> ReadAttachmentBytes(const std::string& attachmentDir, const Attachment& a);

namespace detail {
// Inside `tx`, before the listed messages (all the account's) are deleted: drops their links,
// hands each row they own that a remaining message of the account still links to over to
// that message, and deletes the rest of their rows.
Status releaseAttachmentsTx(sql::Tx& tx, std::string_view email, std::span<const int64_t> messageIDs);
}  // namespace detail

}  // namespace qv::store
