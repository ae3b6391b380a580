// UploadService: the page-script service that sends, for page scripts, the POSTs the web view
// cannot carry itself: multipart forms holding files (Upload, files given as base64) and large
// text bodies (Post). Requests go to the server the window fronts with the session cookie and,
// against the desktop's own listener or the local core, its access token in X-Core-Token.
// Every failure comes back as a Response (status 0 when no reply came); nothing throws.
//
// Thread-safe: calls run in parallel on the shell's service threads; the mutex covers only the
// base address and the core token.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/window/window_shell.hpp"

namespace qv::desktop {

struct FileArg {
    std::string field;    // "" → "file"
    std::string name;     // "" → "pasted-file"
    std::string type;     // "" → "application/octet-stream"
    std::string dataB64;  // standard base64, padded
};

struct UploadResponse {
    int status = 0;
    std::string statusText;  // "200 OK", or a short failure label
    std::string body;
    std::optional<std::string> json;  // the body when looksJSON holds for it
};

// After leading blanks (space, tab, CR, LF) at least two bytes remain and the first is { or [.
bool looksJSON(std::string_view body);
// {"status":…,"statusText":…,"bodyText":…,"json":<the body parsed, or null>}: the service's
// answer to the page.
nlohmann::json responseJSON(const UploadResponse& r);

struct UploadOptions {
    std::string baseURL;                   // kept without a trailing "/"; empty: not configured
    std::function<std::string()> session;  // the current session token; may be empty
    std::string coreToken;                 // sent as X-Core-Token when non-empty
    std::chrono::milliseconds timeout = std::chrono::seconds(300);
    size_t replyCap = 4 << 20;
};

class UploadService {
public:
    explicit UploadService(UploadOptions opts);

    UploadResponse Upload(std::string path, const std::vector<FileArg>& files,
                          const std::map<std::string, std::string>& fields);
    UploadResponse Post(std::string path, const std::string& contentType, std::string_view body);
    void SetBaseURL(std::string address);
    void SetCoreToken(std::string token);

    // The page-script service "UploadService": Upload(path, files, fields), Post(path, type, body).
    Service service();

private:
    struct FileView {
        std::string_view field, name, type, dataB64;
    };
    UploadResponse upload(std::string path, const std::vector<FileView>& files,
                          const std::map<std::string, std::string>& fields);
    struct Target {
        std::string base, coreToken;
    };
    Target target();
    // A request body: `text`, or what `source` writes (size bytes in all).
    struct Body {
        std::string_view text;
        std::function<Result<size_t>(char* out, size_t room)> source;
        uint64_t size = 0;
    };
    UploadResponse send(const std::string& path, const std::string& contentType, const Body& body, const Target& t,
                        std::string_view what, size_t files);

    const std::function<std::string()> session_;
    const std::chrono::milliseconds timeout_;
    const size_t replyCap_;
    std::mutex mu_;  // guards base_ and coreToken_
    std::string base_;
    std::string coreToken_;
};

}  // namespace qv::desktop
