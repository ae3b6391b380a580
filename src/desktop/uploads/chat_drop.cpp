/*
 * Uploads files dropped on the main window's chat page and tells the page the result. onDrop
 * filters the drop and queues one task; upload, on a worker thread, sends the paths one after
 * another through uploadOne and then emits a single event for the whole drop. uploadOne streams a
 * file as a multipart form and reads the attachment id from the JSON answer. The destructor ends
 * the tasks before the members they use go away.
 */
#include "desktop/uploads/chat_drop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "net/exchange.hpp"
#include "net/form_data.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace qv::desktop {

namespace {

std::string baseName(const std::string& path) {
    // Without stripping, "/tmp/pics/" would give an empty file name; with it the result is "pics".
    // The size test in the loop leaves "/" itself alone.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return std::filesystem::path(p).filename().string();
}

std::string trimmed(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Closes the descriptor on every path out of uploadOne.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// What follows "/chat" must be the end, a slash, a query or a fragment, so "/chatter" does not
// match.
bool isChatPage(std::string_view path) {
    return path == "/chat" || path.rfind("/chat/", 0) == 0 || path.rfind("/chat?", 0) == 0 ||
           path.rfind("/chat#", 0) == 0;
}

ChatDropUploader::ChatDropUploader(WindowShell& shell, ChatDropOptions opts)
    : shell_(shell),
      opts_(std::move(opts)),
      uploads_(util::TaskGroupOptions{.threads = 2, .capacity = 64, .name = "desktop"}) {}

// Queued tasks hold a raw this, so they must be finished before shell_ and opts_ are gone.
ChatDropUploader::~ChatDropUploader() {
    uploads_.stop();
    uploads_.join();
}

Result<UploadedFile> ChatDropUploader::uploadOne(const std::string& path) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return Error("open " + path + ": " + std::strerror(errno));
    // Asks the open descriptor and not the path, so the size belongs to the file being read even
    // if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return Error("stat " + path + ": " + std::strerror(errno));
    // Opening a folder read-only succeeds on Linux, so it has to be caught here.
    if (S_ISDIR(st.st_mode)) return Error("directory (dropped a folder?)");

    // The body streams from the file: the part head, the bytes as read, the closing delimiter.
    net::FormData form;
    auto read = [&](char* buf, size_t room) -> Result<size_t> {
        const ssize_t n = ::read(file.fd, buf, room);
        if (n < 0) return Error("read " + path + ": " + std::strerror(errno));
        // The form was promised st_size bytes, so an early end of file is an error and not a
        // normal finish.
        if (n == 0) return Error("read " + path + ": the file shrank while it was sent");
        return static_cast<size_t>(n);
    };
    const auto size = static_cast<uint64_t>(st.st_size);
    // The reader refers to file and path in this call, so the form must not outlive it.
    if (Status added = form.file("file", baseName(path), "application/octet-stream", size, std::move(read)); !added)
        return added.error();
    net::Exchange ex;
    ex.method = "POST";
    ex.url = opts_.baseURL + "/api/chat/upload";
    ex.headers.push_back("Content-Type: " + form.contentType());
    if (std::string token = opts_.session ? opts_.session() : ""; !token.empty())
        ex.headers.push_back("Cookie: authToken=" + token);
    if (!opts_.coreToken.empty()) ex.headers.push_back("X-Core-Token: " + opts_.coreToken);
    // The length of the whole form, not of the file alone.
    ex.sourceSize = static_cast<long long>(form.size());
    ex.source = [&form](char* buf, size_t room) { return form.read(buf, room); };
    ex.replyCap = kChatDropAnswerCap;
    auto reply = net::perform(ex);
    if (!reply) return reply.error();
    if (reply->status != 200) {
        std::string body = trimmed(reply->body);
        // Keeps a long error page out of the message shown to the user and written to the log.
        if (body.size() > 200) body.resize(200);
        return Error("upload failed (" + reply->statusText + ") " + body);
    }
    auto answer = nlohmann::json::parse(reply->body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) return Error("bad response: not a JSON object");
    UploadedFile out;
    // A member of the wrong type makes get throw, so an id sent as "7" ends as "bad response";
    // missing or null members are passed over.
    try {
        if (auto e = answer.find("error"); e != answer.end() && !e->is_null() && !e->get<std::string>().empty())
            return Error(e->get<std::string>());
        if (auto id = answer.find("id"); id != answer.end() && !id->is_null()) out.id = id->get<int64_t>();
        if (auto f = answer.find("filename"); f != answer.end() && !f->is_null()) out.filename = f->get<std::string>();
    } catch (const nlohmann::json::exception& e) {
        return Error(std::string("bad response: ") + e.what());
    }
    // Zero is the default of an id that was not sent, so it cannot serve as a real one.
    if (out.id == 0) return Error("no attachment id in response");
    return out;
}

// A failed file is noted and the rest still go, so one event can carry both files and errors.
void ChatDropUploader::upload(const std::vector<std::string>& paths, const std::string& target) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array(), errors = nlohmann::ordered_json::array();
    for (const std::string& path : paths) {
        auto r = uploadOne(path);
        if (!r) {
            log::printf("[desktop] chat drop {}: {}", path, r.error().message);
            errors.push_back(baseName(path) + ": " + r.error().message);
            continue;
        }
        files.push_back(nlohmann::ordered_json{{"id", r->id}, {"filename", r->filename}});
    }
    if (files.empty() && errors.empty()) return;
    nlohmann::ordered_json event;
    // The page gets null when nothing failed, while files is an array even when empty.
    event["errors"] = errors.empty() ? nlohmann::ordered_json() : errors;
    event["files"] = files;
    event["target"] = target;
    // The event is encoded and then quoted, so the payload is a JSON string that the page must
    // parse to reach the object.
    shell_.emit(kChatUploadedEvent, json::quoteString(json::encode(event, {.trailingNewline = false})));
}

void ChatDropUploader::onDrop(const FilesDropped& drop) {
    if (drop.window != "main" || !isChatPage(drop.pagePath) || drop.paths.empty()) return;
    // The drop is copied into the task because the reference may end with this call. trySubmit
    // refuses when the queue is full, and the drop is then logged and let go.
    if (!uploads_.trySubmit([this, drop](std::stop_token) { upload(drop.paths, drop.targetId); }))
        log::write("[desktop] chat drop: too many uploads waiting, drop ignored");
}

std::unique_ptr<ChatDropUploader> startChatFileDrop(WindowShell& shell, ChatDropOptions opts) {
    auto up = std::make_unique<ChatDropUploader>(shell, std::move(opts));
    // The shell's handler keeps a raw pointer, so the caller must hold the returned uploader for
    // as long as the shell can deliver drops.
    shell.onFilesDropped([p = up.get()](const FilesDropped& d) { p->onDrop(d); });
    return up;
}

}  // namespace qv::desktop
