/*
 * Serves one stored attachment by the id in the URL path. ServeAttachment first finds the owning
 * account, then attMayRead decides whether this request may see it, and only then is the content
 * loaded under the owner's name. The bytes come from the database row when it holds them,
 * otherwise from the attachment folder. servesInline finally picks between two sets of headers:
 * cacheable display in the page, or a sandboxed download.
 */
#include "web/mail/attachment_handlers.hpp"

#include <array>
#include <cctype>

#include "auth/context.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/handle.hpp"
#include "store/mail/attachments.hpp"
#include "util/content_disposition.hpp"
#include "util/text.hpp"
#include "web/mail/mailbox_handlers.hpp"

namespace qv::web {

namespace {

// Raster formats a browser decodes without running anything.
constexpr std::array<std::string_view, 9> kInlineImageTypes = {
    "image/png",  "image/jpeg",   "image/jpg",
    "image/gif",  "image/webp",   "image/bmp",
    "image/avif", "image/x-icon", "image/vnd.microsoft.icon"};

// Reduces a content type to its comparable part: " Image/PNG; name=x" becomes "image/png". Without
// a semicolon, find gives npos and substr keeps the whole text.
std::string attBareType(std::string_view type) {
    type = type.substr(0, type.find(';'));
    while (!type.empty() && std::isspace(static_cast<unsigned char>(type.front()))) type.remove_prefix(1);
    while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.remove_suffix(1);
    std::string out(type);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Control characters out first: a header value must never carry CR or LF.
std::string attStripControls(std::string_view s) {
    std::string out;
    // The unsigned type matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative,
    // fall below 0x20 and be dropped.
    for (unsigned char c : s)
        if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
    return out;
}

// The access rule: the owner, or a delegate with read on the owner's mailbox.
bool attMayRead(const http::Request& r, const std::string& owner, const auth::DelegationLookup& lookup) {
    const std::string session = auth::GetSessionEmail(r);
    if (!session.empty() && owner == session) return true;
    if (const auth::DelegationContext* d = auth::GetDelegation(r); d && d->DelegatorEmail == owner && d->HasRead())
        return true;
    // Reached when the session is not the owner and the request carries no matching delegation
    // with read. The lookup then decides, and a missing lookup, a failed one or an empty answer
    // all refuse.
    if (session.empty() || !lookup) return false;
    auto perms = lookup(owner, session);
    if (!perms || !*perms) return false;
    for (const auto& p : auth::parsePerms(**perms))
        if (p == "read") return true;
    return false;
}

}  // namespace

bool servesInline(std::string_view contentType, std::string_view contentID) {
    if (contentID.empty()) return false;
    const std::string t = attBareType(contentType);
    for (std::string_view ok : kInlineImageTypes)
        if (t == ok) return true;
    return false;
}

void MailboxHandler::ServeAttachment(http::Request& r, http::ResponseWriter& w) const {
    const auto segs = mailview::mailPathSegments(r.path, "/api/attachments/");
    if (segs.empty() || segs[0].empty()) {
        http::writeError(w, 400, "Bad request");
        return;
    }
    const auto id = text::parseInt64(segs[0]);
    if (!id) {
        http::writeError(w, 400, "Invalid attachment ID");
        return;
    }
    // A foreign attachment answers exactly like a missing one.
    auto pool = deps_.store->pool();
    auto owner = store::GetAttachmentOwner(*pool, *id);
    if (!owner || !*owner || !attMayRead(r, **owner, deps_.delegations)) {
        http::writeError(w, 404, "Attachment not found");
        return;
    }
    // Loading by owner as well as id ties the content to the account that was just checked.
    auto a = store::GetAttachmentContentWithOwner(*pool, **owner, *id);
    if (!a || !*a) {
        http::writeError(w, 404, "Attachment not found");
        return;
    }
    std::string bytes;
    // Content held in the row wins; the file is read only when the row has none and names a
    // storage path.
    if ((*a)->Content && !(*a)->Content->empty()) {
        bytes = std::move(*(*a)->Content);
    } else if ((*a)->StoragePath.empty()) {
        http::writeError(w, 404, "Attachment content not available");
        return;
    } else {
        // Only files inside the attachment folder are ever read.
        auto file = store::ReadAttachmentBytes(deps_.cfg->AttachmentDir, **a);
        if (!file) {
            http::writeError(w, 404, "Attachment file not found");
            return;
        }
        bytes = std::move(*file);
    }
    // The stored type is data from a message, so it is stripped before it becomes a header value;
    // if nothing remains, the generic binary type is sent.
    const std::string type = attStripControls((*a)->ContentType);
    w.header().set("Content-Type", type.empty() ? "application/octet-stream" : type);
    w.header().set("X-Content-Type-Options", "nosniff");
    if (servesInline((*a)->ContentType, (*a)->ContentID)) {
        // The response depends on who asks, so "private" keeps shared caches from storing it;
        // 86400 seconds is one day.
        w.header().set("Cache-Control", "private, max-age=86400");
    } else {
        w.header().set("Content-Disposition", text::contentDisposition("attachment", (*a)->Filename));
        // Opened directly anyway, a download runs nothing with this origin's rights.
        w.header().set("Content-Security-Policy", "sandbox");
    }
    w.writeHeader(200);
    w.write(bytes);
}

}  // namespace qv::web
