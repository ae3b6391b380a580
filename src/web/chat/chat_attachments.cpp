// Chat files: the upload, the download (streamed from the stored file), and the claim that
// binds uploads to the message that references them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "chat/attachments.hpp"
#include "http/file_stream.hpp"
#include "http/multipart.hpp"
#include "store/chat/bots.hpp"
#include "store/chat/conversations.hpp"
#include "store/chat/messages.hpp"
#include "store/column_text.hpp"
#include "store/handle.hpp"
#include "store/user_settings.hpp"
#include "util/content_disposition.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web/chat/chat_handler.hpp"

namespace qv::web {

namespace {

constexpr std::string_view kAttachmentPrefix = "/api/chat/attachments/";

void writeChatErr(http::ResponseWriter& w, int status, std::string_view text) { sendReply(w, chatErr(status, text)); }

Reply readFailed(const std::string& uploader, const Error& e) {
    log::printf("[chat] upload read for {}: {}", uploader, e.message);
    return chatErr(500, "read failed");
}

}  // namespace

Result<Reply> ChatHandler::Upload(http::Request& r) const {
    // The route already refuses announced bodies over the bound; this catches chunked ones.
    if (r.body->size() > chat::kMaxChatUploadBody) return chatErr(413, chat::kChatFileTooLarge);
    auto pool = db();
    const std::string me = auth::GetSessionEmail(r);
    std::string allowed;
    if (auto s = store::GetUserSettings(*pool, me)) allowed = s->ChatUploadTypes;
    auto form = http::parseMultipartForm(r);
    if (!form) return chatErr(400, "invalid upload (max 32MB)");
    return storeUpload(*pool, *form, me, allowed, false);
}

Result<Reply> ChatHandler::BotUpload(http::Request& r) const {
    if (r.body->size() > chat::kMaxChatUploadBody) return chatErr(413, chat::kChatFileTooLarge);
    auto pool = db();
    const std::string me = auth::GetEmail(r);
    auto bot = store::GetChatBotByEmail(*pool, me);
    if (!bot || !*bot) return chatErr(403, "not a bot identity");
    auto form = http::parseMultipartForm(r);
    if (!form) return chatErr(400, "invalid upload (max 32MB)");
    std::string_view convText = r.query().get("conversation_id");
    if (convText.empty()) convText = form->values.get("conversation_id");
    const int64_t conv = text::parseInt64(convText).value_or(0);
    if (conv <= 0) return chatErr(400, "conversation_id required");
    auto part = store::IsChatParticipant(*pool, conv, me);
    if (!part || !part->IsMember) return chatErr(403, "bot not invited to this conversation");
    // Bots get the built-in type list whatever any user has set.
    return storeUpload(*pool, *form, me, "", true);
}

Reply ChatHandler::storeUpload(sql::Pool& pool, const http::MultipartForm& form, const std::string& uploader,
                               std::string_view allowed, bool withRef) const {
    const http::FilePart* part = form.file("file");
    if (!part) return chatErr(400, "missing file");
    if (part->size > chat::kMaxChatFileBytes) return chatErr(400, chat::kChatFileTooLarge);
    const std::string name = part->filename.empty() ? std::string("pasted-file") : part->filename;
    if (auto over = store::tooLongFor("filename", name, store::kChatFileNameChars)) return chatErr(400, *over);
    if (!store::ChatUploadAllowed(allowed, name)) return chatErr(415, chat::notAllowedTypeText(name));
    // One pass over the spooled part at most: its digest was taken as it arrived, the image
    // rules read only header bytes, and its own file becomes the stored one when it can.
    const ContentSource content = part->contentSource();
    std::string hash = part->sha256;
    if (hash.empty()) {
        auto digest = crypto::sha256Hex(content);
        if (!digest) return readFailed(uploader, digest.error());
        hash = std::move(*digest);
    }
    const std::string type = chat::chatAttachmentContentType(name);
    auto dims = chat::imageDims(type, content);
    if (!dims) return readFailed(uploader, dims.error());
    // The row first: a refused one (a store closed to writes during a switch) leaves no file
    // behind. Until a message claims it nobody else reads it, so its file may follow.
    const std::string path = chat::chatFilePath(deps_.attachmentDir, hash);
    const auto size = static_cast<int64_t>(part->size);
    auto id = store::CreateChatAttachment(pool, name, type, size, path, hash, dims->width, dims->height, uploader);
    if (!id) {
        log::printf("[chat] upload row for {}: {}", uploader, id.error().message);
        return chatErr(500, "db failed");
    }
    if (auto stored = chat::storeChatFile(deps_.attachmentDir, hash, content); !stored) {
        log::printf("[chat] upload store for {}: {}", uploader, stored.error().message);
        if (Status gone = store::DeleteUnclaimedChatAttachment(pool, *id); !gone)
            log::printf("[chat] upload row {} without its file stays: {}", *id, gone.error().message);
        return chatErr(500, "store failed");
    }
    nlohmann::ordered_json out{{"id", *id},
                               {"filename", name},
                               {"content_type", type},
                               {"size", size},
                               {"width", dims->width},
                               {"height", dims->height},
                               {"url", std::string(kAttachmentPrefix) + std::to_string(*id)}};
    if (withRef) out["ref"] = "[attachment:" + std::to_string(*id) + "]";
    return Reply::json(200, out);
}

void ChatHandler::ServeAttachment(http::Request& r, http::ResponseWriter& w) const {
    std::string_view rest = r.path;
    rest.remove_prefix(std::min(rest.size(), kAttachmentPrefix.size()));
    const auto id = text::parseInt64(rest);
    if (!id || *id <= 0) return writeChatErr(w, 400, "bad id");
    auto pool = db();
    auto att = store::GetChatAttachment(*pool, *id);
    if (!att || !*att) return writeChatErr(w, 404, "not found");
    const store::ChatAttachment& a = **att;
    if (a.MessageID == 0) return writeChatErr(w, 403, "attachment not bound to a message");
    auto msg = store::GetChatMessage(*pool, a.MessageID);
    if (!msg || !*msg) return writeChatErr(w, 404, "message gone");
    auto part = store::IsChatParticipant(*pool, (*msg)->ConversationID, auth::GetSessionEmail(r));
    if (!part || !part->IsMember) return writeChatErr(w, 403, "not a participant");
    const int fd = ::open(a.StoragePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log::printf("[chat] attachment {} open {}: {}", a.ID, a.StoragePath, std::strerror(errno));
        return writeChatErr(w, 500, "read failed");
    }
    const std::string type = chat::chatAttachmentContentType(a.Filename);
    const bool inlineShown = chat::isChatImageType(type) && r.query().get("download") != "1";
    w.header().set("Content-Type", type);
    w.header().set("X-Content-Type-Options", "nosniff");
    w.header().set("Content-Disposition", text::contentDisposition(inlineShown ? "inline" : "attachment", a.Filename));
    w.header().set("Cache-Control", "private, max-age=31536000, immutable");
    http::streamWholeFile(w, fd);
}

Status ChatHandler::claimAttachments(sql::Pool& pool, int64_t messageID, const std::vector<int64_t>& ids,
                                     std::string_view sender) const {
    for (int64_t id : ids) {
        auto a = store::GetChatAttachment(pool, id);
        if (!a) return a.error();
        if (!*a || !chat::claimableBy({(*a)->MessageID, (*a)->UploadedBy, (*a)->ConversationID}, sender))
            return Error("attachment " + std::to_string(id) + " unavailable");
    }
    return store::ClaimChatAttachments(pool, messageID, ids, sender);
}

}  // namespace qv::web
