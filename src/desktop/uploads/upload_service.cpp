/*
 * Turns a page script's call into one blocking HTTP POST and its outcome into a plain value. The
 * bound handlers check the JSON arguments and pass views of them to upload(), which builds a
 * multipart form that is read while the exchange runs; Post passes its text on unchanged. Both
 * copy the base address and core token under the mutex, then end in send(), which adds the headers
 * and session cookie and shapes the reply. A failure before sending carries status 400 or 500, a
 * failed exchange 0.
 */
#include "desktop/uploads/upload_service.hpp"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "net/exchange.hpp"
#include "net/form_data.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"

namespace qv::desktop {

namespace {

// "api/x" becomes "/api/x" and an empty path becomes "/", because send() appends the path directly
// to a base kept without its trailing slash.
std::string normalisePath(std::string path) {
    if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
    return path;
}

std::string withoutTrailingSlash(std::string s) {
    if (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// The json member stays unset, so responseJSON gives the page null there and the detail in
// bodyText.
UploadResponse failure(int status, std::string label, std::string detail) {
    return UploadResponse{status, std::move(label), std::move(detail), std::nullopt};
}

}  // namespace

// Looks only at the first non-blank character and does not validate: "{x" passes, and the parse in
// responseJSON then decides.
bool looksJSON(std::string_view body) {
    size_t i = 0;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n')) ++i;
    // The loop stops at the end at the latest, so the subtraction cannot wrap, and the size test
    // comes before body[i] is read. " {}" leaves 3 - 1 = 2 bytes and passes; a lone "[" leaves 1
    // and does not.
    return body.size() - i >= 2 && (body[i] == '{' || body[i] == '[');
}

nlohmann::json responseJSON(const UploadResponse& r) {
    nlohmann::json j = nlohmann::json::object();
    j["status"] = r.status;
    j["statusText"] = r.statusText;
    j["bodyText"] = r.body;
    // The false argument turns parse exceptions off: malformed text gives a discarded value, which
    // the next line replaces by null. The page then still has the raw text in bodyText.
    j["json"] = r.json ? nlohmann::json::parse(*r.json, nullptr, false) : nlohmann::json();
    if (j["json"].is_discarded()) j["json"] = nullptr;
    return j;
}

UploadService::UploadService(UploadOptions opts)
    : session_(std::move(opts.session)),
      timeout_(opts.timeout),
      replyCap_(opts.replyCap),
      base_(withoutTrailingSlash(std::move(opts.baseURL))),
      coreToken_(std::move(opts.coreToken)) {}

// A request that has already taken its copy through target() goes on to the old address; later
// ones use the new.
void UploadService::SetBaseURL(std::string address) {
    std::lock_guard lk(mu_);
    base_ = withoutTrailingSlash(std::move(address));
}

void UploadService::SetCoreToken(std::string token) {
    std::lock_guard lk(mu_);
    coreToken_ = std::move(token);
}

// Returns copies, so that the lock is not held during a transfer that may run for minutes and a
// setter never waits for one.
UploadService::Target UploadService::target() {
    std::lock_guard lk(mu_);
    return {base_, coreToken_};
}

// The views point into `files`, which the caller keeps alive for the whole call, so the base64
// texts are not copied.
UploadResponse UploadService::Upload(std::string path, const std::vector<FileArg>& files,
                                     const std::map<std::string, std::string>& fields) {
    std::vector<FileView> views;
    views.reserve(files.size());
    for (const FileArg& f : files) views.push_back({f.field, f.name, f.type, f.dataB64});
    return upload(std::move(path), views, fields);
}

// The form is built before the base address is checked, so bad base64 is answered with 400 even
// when no address is configured. Fields go in before files, in the map's key order.
UploadResponse UploadService::upload(std::string path, const std::vector<FileView>& files,
                                     const std::map<std::string, std::string>& fields) {
    path = normalisePath(std::move(path));
    // Each file is decoded from the page's base64 as the exchange asks for the next piece: a
    // 25 MB file is then never held a second time, decoded, beside its base64.
    net::FormData form;
    for (const auto& [name, value] : fields)
        if (Status st = form.field(name, value); !st) return failure(500, "multipart build failed", st.error().message);
    for (const FileView& f : files) {
        const std::string field = f.field.empty() ? "file" : std::string(f.field);
        const std::string name = f.name.empty() ? "pasted-file" : std::string(f.name);
        const std::string type = f.type.empty() ? "application/octet-stream" : std::string(f.type);
        auto data = base64::Source::Open(f.dataB64);
        if (!data) return failure(400, "bad base64", "field " + field + ": " + data.error().message);
        // Taken before the source is moved into the reader below; the form wants each file's size
        // up front.
        const uint64_t size = data->size();
        // The reader owns its source: `data` ends with this pass of the loop, but the form is
        // first read later, inside send().
        auto read = [data = std::move(*data)](char* out, size_t room) mutable -> Result<size_t> {
            return data.read(out, room);
        };
        if (Status st = form.file(field, name, type, size, std::move(read)); !st)
            return failure(500, "multipart build failed", st.error().message);
    }
    const Target t = target();
    if (t.base.empty()) return failure(500, "upload service unavailable", "no base URL configured");
    const uint64_t size = form.size();
    // The source refers to the local form, which holds because send() finishes the exchange before
    // it returns.
    return send(path, form.contentType(),
                Body{{}, [&form](char* out, size_t room) -> Result<size_t> { return form.read(out, room); }, size}, t,
                "upload", files.size());
}

// With no source set, the size in Body serves only the log line; the text itself is what goes to
// the exchange.
UploadResponse UploadService::Post(std::string path, const std::string& contentType, std::string_view body) {
    path = normalisePath(std::move(path));
    const Target t = target();
    if (t.base.empty()) return failure(500, "upload service unavailable", "no base URL configured");
    return send(path, contentType.empty() ? "application/json" : contentType, Body{body, {}, body.size()}, t, "post",
                0);
}

UploadResponse UploadService::send(const std::string& path, const std::string& contentType, const Body& body,
                                   const Target& t, std::string_view what, size_t files) {
    // A header value must not carry a line break: such a type cannot be sent as it is.
    if (contentType.find_first_of("\r\n") != std::string::npos)
        return failure(500, "request build failed", "invalid content type");
    net::Exchange ex;
    ex.method = "POST";
    ex.url = t.base + path;
    ex.headers.push_back("Content-Type: " + contentType);
    // The token is asked for on each request, so a changed session takes effect with the next one.
    // No function or an empty token means no cookie header.
    const std::string token = session_ ? session_() : std::string();
    if (!token.empty()) ex.headers.push_back("Cookie: authToken=" + token);
    if (!t.coreToken.empty()) ex.headers.push_back("X-Core-Token: " + t.coreToken);
    // One of the two is always empty: upload() fills only the source, Post only the text. The size
    // is passed on just for a source, since a text carries its own.
    ex.body = body.text;
    ex.source = body.source;
    if (body.source) ex.sourceSize = static_cast<long long>(body.size);
    ex.replyCap = replyCap_;
    ex.timeout = timeout_;
    auto reply = net::perform(ex);
    if (!reply) {
        log::printf("[desktop] {} {} failed: {}", what, path, reply.error().message);
        return failure(0, "network error", reply.error().message);
    }
    UploadResponse r{reply->status, reply->statusText, std::move(reply->body), std::nullopt};
    // A copy, not a move, because the page is given the raw body as well as the parsed value.
    if (looksJSON(r.body)) r.json = r.body;
    if (what == "upload")
        log::printf("[desktop] upload {} \u2192 {} ({} bytes, {} file(s))", path, r.status, r.body.size(), files);
    else
        log::printf("[desktop] post {} \u2192 {} ({} bytes body, {} bytes response)", path, r.status, body.size,
                    r.body.size());
    return r;
}

// The handlers capture this, so the UploadService must outlive the Service it returns.
Service UploadService::service() {
    Service s{"UploadService", {}};
    // The handler indexes a[0] to a[2] without checking the length, so it needs an array of three;
    // null is accepted for the files and the fields.
    s.methods.push_back({"Upload",
                         3,
                         [this](const nlohmann::json& a) -> Result<nlohmann::json> {
                             if (!a[0].is_string()) return Error("path must be a string");
                             // Views into the call's own arguments: the file texts are not copied.
                             std::vector<FileView> files;
                             if (!a[1].is_array() && !a[1].is_null()) return Error("files must be a list");
                             // Both branches of the conditional below are const lvalues, so it
                             // yields a reference and the list is not copied. A copy would end
                             // with the loop and leave the collected views dangling.
                             static const nlohmann::json kNoFiles = nlohmann::json::array();
                             for (const auto& f : a[1].is_array() ? a[1] : kNoFiles) {
                                 if (!f.is_object()) return Error("a file must be an object");
                                 // A missing or non-string entry gives an empty view, which
                                 // upload() replaces by its default for field, name and type.
                                 // get_ref is what keeps the view pointing at the argument's own
                                 // text.
                                 auto text = [&](const char* k) -> std::string_view {
                                     auto it = f.find(k);
                                     return it != f.end() && it->is_string()
                                                ? std::string_view(it->get_ref<const std::string&>())
                                                : std::string_view();
                                 };
                                 files.push_back({text("field"), text("name"), text("type"), text("dataB64")});
                             }
                             std::map<std::string, std::string> fields;
                             // Strings are sent as they are and other values as their JSON text: 5
                             // becomes "5", true becomes "true".
                             if (a[2].is_object())
                                 for (const auto& [k, v] : a[2].items())
                                     fields[k] = v.is_string() ? v.get<std::string>() : v.dump();
                             else if (!a[2].is_null()) return Error("fields must be an object");
                             // A failed upload is still a successful call whose answer holds the
                             // failure; only wrongly typed arguments come back as an Error.
                             return responseJSON(upload(a[0].get<std::string>(), files, fields));
                         },
                         {}});
    s.methods.push_back({"Post",
                         3,
                         [this](const nlohmann::json& a) -> Result<nlohmann::json> {
                             if (!a[0].is_string() || !a[1].is_string() || !a[2].is_string())
                                 return Error("Post takes three strings");
                             return responseJSON(Post(a[0].get<std::string>(), a[1].get<std::string>(),
                                                      a[2].get_ref<const std::string&>()));
                         },
                         {}});
    return s;
}

}  // namespace qv::desktop
