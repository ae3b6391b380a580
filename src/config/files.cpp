// setup.json and dbconfig.json: reading, applying and writing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/layers.hpp"
#include "util/file_write.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace qv::config {

using Json = nlohmann::json;

namespace {

// Reads a whole file. nullopt with no error when it does not exist.
Result<std::optional<std::string>> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return std::optional<std::string>();
        return Error("open " + path + ": " + std::strerror(errno));
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return Error("read " + path + ": " + std::strerror(errno));
    return std::optional<std::string>(ss.str());
}

// Strict decoding into typed fields: keys match without regard to case, unknown keys are
// ignored, null leaves a field as it is, and a value of the wrong type fails the document.
class Decoder {
public:
    explicit Decoder(const Json& obj) : obj_(obj) {}

    const Json* find(std::string_view key) const {
        const Json* folded = nullptr;
        for (auto it = obj_.begin(); it != obj_.end(); ++it) {
            if (it.key() == key) return &it.value();
            if (!folded && text::equalFoldASCII(it.key(), key)) folded = &it.value();
        }
        return folded;
    }

    void str(std::string_view key, std::string& out) {
        if (auto* v = find(key); v && !v->is_null()) {
            if (!v->is_string()) return fail(key, *v, "string");
            out = v->get<std::string>();
        }
    }
    void integer(std::string_view key, int64_t& out) {
        if (auto* v = find(key); v && !v->is_null()) {
            if (v->is_number_integer()) out = v->get<int64_t>();
            else if (v->is_number_unsigned()) return fail(key, *v, "int");
            else if (v->is_number_float()) return fail(key, *v, "int");
            else return fail(key, *v, "int");
        }
    }
    void boolean(std::string_view key, bool& out) {
        if (auto* v = find(key); v && !v->is_null()) {
            if (!v->is_boolean()) return fail(key, *v, "bool");
            out = v->get<bool>();
        }
    }
    // An object member: present (and not null) or not; its decoder reports into this one.
    template <typename T, typename F>
    void object(std::string_view key, std::optional<T>& out, F fill) {
        if (auto* v = find(key); v && !v->is_null()) {
            if (!v->is_object()) return fail(key, *v, "object");
            T value{};
            Decoder sub(*v);
            fill(sub, value);
            if (!sub.error_.empty()) {
                if (error_.empty()) error_ = sub.error_;
                return;
            }
            out = std::move(value);
        }
    }

    const std::string& error() const { return error_; }

private:
    void fail(std::string_view key, const Json& v, std::string_view want) {
        if (!error_.empty()) return;
        error_ = "json: cannot unmarshal " + std::string(v.type_name()) + " into field " + std::string(key) +
                 " of type " + std::string(want);
    }

    const Json& obj_;
    std::string error_;
};

// Parses a document that must be a JSON object; the error is the decoder's message.
Result<Json> parseObject(const std::string& data) {
    Json doc = Json::parse(data, nullptr, false);
    if (doc.is_discarded()) return Error("invalid JSON document");
    if (!doc.is_object() && !doc.is_null())
        return Error("json: cannot unmarshal " + std::string(doc.type_name()) + " into an object");
    if (doc.is_null()) doc = Json::object();
    return doc;
}

void fillMail(Decoder& d, SetupMail& m) {
    d.str("host", m.host);
    d.integer("port", m.port);
    d.boolean("tls", m.tls);
}

}  // namespace

std::string setupPath(const EnvLookup& env) { return getEnv(env, "SETUP_PATH", "setup.json"); }
std::string dbOverridePath(const EnvLookup& env) { return getEnv(env, "DBCONFIG_PATH", "dbconfig.json"); }

Result<std::optional<SetupFile>> LoadSetupFile(const EnvLookup& env) {
    std::string path = setupPath(env);
    auto data = readFile(path);
    if (!data) return data.error();
    if (!data->has_value()) return std::optional<SetupFile>();
    auto doc = parseObject(**data);
    if (!doc) return Error("parse " + path + ": " + doc.error().message);
    SetupFile f;
    Decoder d(*doc);
    d.str("jwt_secret", f.jwt_secret);
    d.str("origin", f.origin);
    d.object("auto_tls", f.auto_tls, [](Decoder& s, SetupTLS& t) {
        s.str("domains", t.domains);
        s.str("email", t.email);
        s.boolean("staging", t.staging);
        s.boolean("disable_http", t.disable_http);
    });
    d.object("db", f.db, [](Decoder& s, SetupDB& db) {
        s.str("engine", db.engine);
        s.str("host", db.host);
        s.integer("port", db.port);
        s.str("name", db.name);
        s.str("user", db.user);
        s.str("pass", db.pass);
        s.str("path", db.path);
    });
    d.object("imap", f.imap, fillMail);
    d.object("smtp", f.smtp, fillMail);
    d.str("port", f.port);
    d.str("attachment_dir", f.attachment_dir);
    d.integer("sync_interval", f.sync_interval);
    d.boolean("spam_log", f.spam_log);
    d.str("spam_log_dir", f.spam_log_dir);
    if (!d.error().empty()) return Error("parse " + path + ": " + d.error());
    return std::optional<SetupFile>(std::move(f));
}

void applySetupFile(Config& cfg, MailServerSettings& mail, const EnvLookup& env, const ErrorLine& errorLine) {
    auto loaded = LoadSetupFile(env);
    if (!loaded) {
        errorLine("[config] " + loaded.error().message);
        return;
    }
    if (!loaded->has_value()) return;
    const SetupFile& f = **loaded;
    if (!f.jwt_secret.empty()) cfg.JWTSecret = f.jwt_secret;
    if (!f.origin.empty()) cfg.Origin = f.origin;
    if (f.auto_tls && !f.auto_tls->domains.empty()) {
        cfg.AutoTLSDomains = f.auto_tls->domains;
        if (!f.auto_tls->email.empty()) cfg.AutoTLSEmail = f.auto_tls->email;
        cfg.AutoTLSStaging = f.auto_tls->staging;
        cfg.DisableHTTP = f.auto_tls->disable_http;
    }
    if (f.db) {
        if (f.db->engine == "sqlite") {
            cfg.DBName = "sqlite";
            if (!f.db->path.empty()) cfg.SQLitePath = f.db->path;
        } else {
            cfg.DBHost = f.db->host;
            cfg.DBName = f.db->name;
            cfg.DBUser = f.db->user;
            cfg.DBPass = f.db->pass;
            if (f.db->port > 0) cfg.DBPort = f.db->port;
        }
    }
    if (f.imap) {
        mail.IMAPHost = f.imap->host;
        if (f.imap->port > 0) mail.IMAPPort = f.imap->port;
        mail.IMAPTLS = f.imap->tls;
    }
    if (f.smtp) {
        mail.SMTPHost = f.smtp->host;
        if (f.smtp->port > 0) mail.SMTPPort = f.smtp->port;
        mail.SMTPTLS = f.smtp->tls;
    }
    if (!f.port.empty()) cfg.Port = f.port;
    if (!f.attachment_dir.empty()) cfg.AttachmentDir = f.attachment_dir;
    if (f.sync_interval > 0) cfg.SyncInterval = f.sync_interval;
    cfg.SpamLog = f.spam_log;
    if (!f.spam_log_dir.empty()) cfg.SpamLogDir = f.spam_log_dir;
}

Result<std::optional<DBConfig>> LoadDBOverride(const EnvLookup& env) {
    std::string path = dbOverridePath(env);
    auto data = readFile(path);
    if (!data) return data.error();
    if (!data->has_value()) return std::optional<DBConfig>();
    auto doc = parseObject(**data);
    if (!doc) return Error("parse " + path + ": " + doc.error().message);
    DBConfig c;
    Decoder d(*doc);
    d.str("host", c.host);
    d.integer("port", c.port);
    d.str("name", c.name);
    d.str("user", c.user);
    d.str("pass", c.pass);
    if (!d.error().empty()) return Error("parse " + path + ": " + d.error());
    if (c.host.empty() || c.name.empty() || c.user.empty()) return Error(path + ": host, name and user are required");
    if (c.port == 0) c.port = 3306;
    return std::optional<DBConfig>(std::move(c));
}

void applyDBOverride(Config& cfg, const EnvLookup& env, const ErrorLine& errorLine) {
    auto loaded = LoadDBOverride(env);
    if (!loaded) {
        errorLine("[config] " + loaded.error().message + " — using environment DB settings");
        return;
    }
    if (!loaded->has_value()) return;
    const DBConfig& c = **loaded;
    cfg.DBHost = c.host;
    cfg.DBPort = c.port;
    cfg.DBName = c.name;
    cfg.DBUser = c.user;
    if (!c.pass.empty()) cfg.DBPass = c.pass;
}

Status SaveDBOverride(const DBConfig& c, const EnvLookup& env) {
    nlohmann::ordered_json doc;
    doc["host"] = c.host;
    doc["port"] = c.port;
    doc["name"] = c.name;
    doc["user"] = c.user;
    if (!c.pass.empty()) doc["pass"] = c.pass;
    std::string body = qv::json::encode(doc, {.trailingNewline = false, .indent = 2});

    return writeFileAtomic(dbOverridePath(env), body, 0600);
}

bool HasDBOverride(const EnvLookup& env) {
    struct stat st {};
    return ::stat(dbOverridePath(env).c_str(), &st) == 0;
}

bool DBConfigured(const EnvLookup& env) {
    if (env("DB_HOST") || env("DB_NAME")) return true;
    if (auto o = LoadDBOverride(env); o && o->has_value()) return true;
    if (auto s = LoadSetupFile(env); s && s->has_value() && (*s)->db) return true;
    return false;
}

}  // namespace qv::config
