/*
 * Reads the stored token once at construction and answers from memory afterwards. Set and Clear
 * change memory first and the file second under one lock, so two calls cannot leave their file
 * work in the opposite order.
 */
#include "desktop/data/session.hpp"

#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "desktop/data/files.hpp"
#include "util/json.hpp"

namespace qv::desktop {

namespace {

std::string readToken(const std::string& path) {
    auto text = readWholeFile(path);
    if (!text) return {};
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object()) return {};
    auto it = doc.find("token");
    if (it == doc.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

// path_ is declared before tok_, so it is complete when readToken uses it; swapping the two
// members would break this.
DesktopSession::DesktopSession(const std::string& dataDir)
    : path_((std::filesystem::path(dataDir) / "session.json").string()), tok_(readToken(path_)) {}

std::string DesktopSession::Token() const {
    std::lock_guard lk(mu_);
    return tok_;
}

void DesktopSession::Set(const std::string& token) {
    std::lock_guard lk(mu_);
    if (token == tok_) return;
    tok_ = token;
    nlohmann::ordered_json doc;
    doc["token"] = token;
    (void)writeFileAtomic(path_, json::encode(doc, {.trailingNewline = false}), 0600);
}

void DesktopSession::Clear() {
    std::lock_guard lk(mu_);
    tok_.clear();
    ::unlink(path_.c_str());
}

}  // namespace qv::desktop
