// The chat file drop of the single-process desktop: files dropped from the system onto the main
// window while it shows a chat page are uploaded, one by one and streamed from disk, to the
// server's chat upload route as the signed-in user; the page then hears "qv:chat:uploaded" with
// the attachments made, the failures and the element the files were dropped on. Drops on other
// pages are the page's own (compose takes its attachments itself).
//
// Thread-safe: the shell's drop handler only queues the upload; uploads run on the uploader's
// own threads (two drops may upload at once) and are joined when it is destroyed. The shell
// must outlive the uploader.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/window/window_shell.hpp"
#include "util/result.hpp"
#include "util/task_group.hpp"

namespace qv::desktop {

inline constexpr std::string_view kChatUploadedEvent = "qv:chat:uploaded";
inline constexpr size_t kChatDropAnswerCap = 1 << 20;

struct ChatDropOptions {
    std::string baseURL;                   // the server, without a trailing "/"
    std::function<std::string()> session;  // the current session token; may be empty
    std::string coreToken;                 // the listener's per-run token (X-Core-Token)
};

struct UploadedFile {
    int64_t id = 0;
    std::string filename;
};

// The page path shows a chat page: "/chat", "/chat/…", "/chat?…".
bool isChatPage(std::string_view path);

class ChatDropUploader {
public:
    ChatDropUploader(WindowShell& shell, ChatDropOptions opts);
    ~ChatDropUploader();

    // Uploads one file. Errors: the system's for an unreadable path, "directory (dropped a
    // folder?)", the transport's, "bad response: …", the server's `error`, "no attachment id in
    // response", "upload failed (<status>) <first 200 bytes of the answer, trimmed>".
    Result<UploadedFile> uploadOne(const std::string& path);
    // Uploads every path in turn and emits one event when anything was tried. Blocks.
    void upload(const std::vector<std::string>& paths, const std::string& target);
    // The drop handler: a drop on the main window's chat page queues upload(); others are left.
    void onDrop(const FilesDropped& drop);

private:
    WindowShell& shell_;
    const ChatDropOptions opts_;
    util::TaskGroup uploads_;
};

// Builds the uploader and makes it the shell's drop handler.
std::unique_ptr<ChatDropUploader> startChatFileDrop(WindowShell& shell, ChatDropOptions opts);

}  // namespace qv::desktop
