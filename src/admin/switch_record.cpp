/*
 * Stores a SwitchRecord as one flat JSON object and reads it back. Save, load and remove each
 * derive the path anew from the environment they are given, so they meet on the same file only if
 * that lookup gives the same answer. Nothing is kept in memory between calls.
 */
#include "admin/switch_record.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "util/file_write.hpp"
#include "util/json.hpp"

namespace qv::admin {

std::string switchRecordPath(const config::EnvLookup& env) {
    // An override file /data/db.json gives /data/dbswitch.json.
    return (std::filesystem::path(config::dbOverridePath(env)).parent_path() / "dbswitch.json").string();
}

Status SaveSwitchRecord(const SwitchRecord& r, const config::EnvLookup& env) {
    nlohmann::json doc;
    // LoadSwitchRecord must use the same key names: a key it does not find becomes a default
    // without an error.
    doc["targetHost"] = r.TargetHost;
    doc["targetPort"] = r.TargetPort;
    doc["targetName"] = r.TargetName;
    doc["sourceHost"] = r.SourceHost;
    doc["sourcePort"] = r.SourcePort;
    doc["sourceName"] = r.SourceName;
    doc["transfer"] = r.Transfer;
    doc["phase"] = r.Phase;
    doc["saved"] = r.Saved;
    doc["startedAt"] = r.StartedAt;
    return writeFileAtomic(switchRecordPath(env), json::encode(doc, {.trailingNewline = true, .indent = 2}), 0600);
}

Result<std::optional<SwitchRecord>> LoadSwitchRecord(const config::EnvLookup& env) {
    const std::string path = switchRecordPath(env);
    std::error_code ec;
    // If the check itself fails, the code goes on to the open, so an unreachable folder is not
    // taken for "no record".
    if (!std::filesystem::exists(path, ec) && !ec) return std::optional<SwitchRecord>();
    std::ifstream in(path);
    if (!in) return Error("read " + path + ": cannot open");
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, malformed or empty text gives a discarded value, which is_object()
    // rejects too.
    const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (!doc.is_object()) return Error("parse " + path + ": not a JSON object");
    SwitchRecord r;
    try {
        // A missing key takes its default, but a present one of the wrong type throws, such as the
        // text "3306" for targetPort.
        r.TargetHost = doc.value("targetHost", "");
        r.TargetPort = doc.value("targetPort", int64_t{0});
        r.TargetName = doc.value("targetName", "");
        r.SourceHost = doc.value("sourceHost", "");
        r.SourcePort = doc.value("sourcePort", int64_t{0});
        r.SourceName = doc.value("sourceName", "");
        r.Transfer = doc.value("transfer", false);
        r.Phase = doc.value("phase", "");
        r.Saved = doc.value("saved", false);
        r.StartedAt = doc.value("startedAt", "");
    } catch (const nlohmann::json::exception& e) {
        return Error("parse " + path + ": " + e.what());
    }
    return std::optional<SwitchRecord>(std::move(r));
}

Status RemoveSwitchRecord(const config::EnvLookup& env) {
    const std::string path = switchRecordPath(env);
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) return Error("remove " + path + ": " + std::strerror(errno));
    return Status::Ok();
}

}  // namespace qv::admin
