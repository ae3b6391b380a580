/*
 * Checks how the configuration is layered from built-in defaults, environment, setup.json and
 * dbconfig.json, with each later layer able to replace values of the earlier ones. Each test
 * writes its files into a temporary folder and points SETUP_PATH and DBCONFIG_PATH there, so
 * nothing outside it is read for these two files. loadWith runs a whole Load and gathers its error
 * lines; pathsEnv serves the functions that take only an environment lookup. Broken files are
 * expected to leave the earlier layers in force and to produce one line. The last test covers the
 * display time zone, which comes from the environment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "config/config.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

#include <date/tz.h>

namespace config_files_tests {
using namespace qv::config;
using qv::testing::TempDir;

namespace {

// What Load returned, next to the lines it reported, so a test can check that a bad file was both
// noticed and skipped.
struct FileLoaded {
    std::shared_ptr<Config> cfg;
    std::vector<std::string> errors;
};

// Loads with both file paths set inside `dir`. emplace does not replace an existing key, so a path
// passed in `env` wins. The files may be absent, which is no error.
FileLoaded loadWith(const TempDir& dir, std::map<std::string, std::string> env = {}) {
    env.emplace("SETUP_PATH", dir.file("setup.json"));
    env.emplace("DBCONFIG_PATH", dir.file("dbconfig.json"));
    FileLoaded out;
    LoadOptions opts;
    opts.env = mapEnv(env);
    // Captures `out` by reference, so it may be called only while this function runs, that is
    // during Load.
    opts.errorLine = [&](std::string_view l) { out.errors.emplace_back(l); };
    out.cfg = Load(opts);
    return out;
}

EnvLookup pathsEnv(const TempDir& dir, std::map<std::string, std::string> extra = {}) {
    extra.emplace("SETUP_PATH", dir.file("setup.json"));
    extra.emplace("DBCONFIG_PATH", dir.file("dbconfig.json"));
    return mapEnv(extra);
}

}  // namespace

TEST(SetupFile, WrongTypeRefusesWholeFile) {
    TempDir dir;
    // The port must be a string in this file; the number 5174 is the wrong type. The secret before
    // it is valid, which shows that nothing is applied until the whole file has passed.
    std::string path = dir.write("setup.json", R"({"jwt_secret":"0123456789abcdef0123456789abcdef","port":5174})");
    auto r = loadWith(dir);
    ASSERT_EQ(r.errors.size(), 1u);
    // rfind with position 0 tests for a prefix; the parser's own wording after it is left open.
    EXPECT_EQ(r.errors[0].rfind("[config] parse " + path + ": ", 0), 0u) << r.errors[0];
    EXPECT_TRUE(r.cfg->UsesDefaultJWTSecret());  // not even the secret applied
}

TEST(SetupFile, MalformedAndOtherWrongTypes) {
    TempDir dir;
    // In turn: a cut-off document, text for a number, text for a flag, an array for an object, an
    // array at the top, and a fraction for a whole number.
    for (const char* doc : {"{", R"({"imap":{"port":"993"}})", R"({"spam_log":"yes"})", R"({"db":[]})", "[1]",
                            R"({"sync_interval":1.5})"}) {
        dir.write("setup.json", doc);
        auto r = loadWith(dir);
        ASSERT_EQ(r.errors.size(), 1u) << doc;
        EXPECT_NE(r.errors[0].find("[config] parse "), std::string::npos) << doc;
    }
}

// "JWT_Secret" must match in spite of its case, and the member "unknown" is skipped without an
// error.
TEST(SetupFile, AppliesMembersCaseInsensitively) {
    TempDir dir;
    dir.write("setup.json", R"({
      "JWT_Secret":"0123456789abcdef0123456789abcdef", "origin":"https://mail.example",
      "auto_tls":{"domains":"mail.example","email":"ops@example","staging":true},
      "imap":{"host":"imap.example","port":143,"tls":false},
      "smtp":{"host":"smtp.example","tls":true},
      "port":"8080","attachment_dir":"/data/att","sync_interval":60,"spam_log":true,"spam_log_dir":"/data/spam",
      "unknown":{"x":1}})");
    auto r = loadWith(dir);
    ASSERT_TRUE(r.errors.empty());
    const Config& c = *r.cfg;
    EXPECT_EQ(c.JWTSecret, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(c.Origin, "https://mail.example");
    EXPECT_EQ(c.AutoTLSDomains, "mail.example");
    EXPECT_EQ(c.AutoTLSEmail, "ops@example");
    EXPECT_TRUE(c.AutoTLSStaging);
    EXPECT_FALSE(c.DisableHTTP);
    auto m = c.MailServer();
    EXPECT_EQ(m.IMAPHost, "imap.example");
    EXPECT_EQ(m.IMAPPort, 143);
    EXPECT_FALSE(m.IMAPTLS);
    EXPECT_EQ(m.SMTPHost, "smtp.example");
    // The smtp object names no port, so the default 587 stays.
    EXPECT_EQ(m.SMTPPort, 587);
    EXPECT_TRUE(m.SMTPTLS);
    EXPECT_EQ(c.Port, "8080");
    EXPECT_EQ(c.AttachmentDir, "/data/att");
    EXPECT_EQ(c.SyncInterval, 60);
    EXPECT_TRUE(c.SpamLog);
    EXPECT_EQ(c.SpamLogDir, "/data/spam");
}

// An imap object that is present sets host and TLS even when it lacks them, so they become empty
// and false. The port is different: when missing, the value from IMAP_PORT stays.
TEST(SetupFile, EmptyImapObjectEmptiesHostAndTLS) {
    TempDir dir;
    dir.write("setup.json", R"({"imap":{}})");
    auto m = loadWith(dir, {{"IMAP_PORT", "1993"}}).cfg->MailServer();
    EXPECT_EQ(m.IMAPHost, "");
    EXPECT_FALSE(m.IMAPTLS);
    EXPECT_EQ(m.IMAPPort, 1993);
}

// Once setup.json exists, a missing spam_log counts as false and overrides SPAM_LOG=true from the
// environment.
TEST(SetupFile, SpamLogResetWhenMissing) {
    TempDir dir;
    dir.write("setup.json", "{}");
    EXPECT_FALSE(loadWith(dir, {{"SPAM_LOG", "true"}}).cfg->SpamLog);
}

// With the engine exactly "sqlite", only the path is taken and the server fields keep their
// defaults. Any other db object, "SQLite" included, replaces host, name, user and password
// together, so a missing password becomes empty instead of the default. A port of 0 or none leaves
// 3306.
TEST(SetupFile, DbObjectRules) {
    TempDir dir;
    struct Case {
        const char* doc;
        std::string name, host, user, pass, path;
        int64_t port;
    } cases[] = {
        {R"({"db":{"engine":"sqlite"}})", "sqlite", "localhost", "quorvane", "changeme", "quorvane.db", 3306},
        {R"({"db":{"engine":"sqlite","path":"/x.db","host":"h"}})", "sqlite", "localhost", "quorvane", "changeme",
         "/x.db", 3306},
        {R"({"db":{"engine":"SQLite","host":"h","name":"n","user":"u"}})", "n", "h", "u", "", "quorvane.db", 3306},
        {R"({"db":{"host":"h","name":"n","user":"u","port":3307}})", "n", "h", "u", "", "quorvane.db", 3307},
        {R"({"db":{"port":0}})", "", "", "", "", "quorvane.db", 3306},
    };
    for (const auto& c : cases) {
        dir.write("setup.json", c.doc);
        auto r = loadWith(dir);
        EXPECT_TRUE(r.errors.empty()) << c.doc;
        EXPECT_EQ(r.cfg->DBName, c.name) << c.doc;
        EXPECT_EQ(r.cfg->DBHost, c.host) << c.doc;
        EXPECT_EQ(r.cfg->DBUser, c.user) << c.doc;
        EXPECT_EQ(r.cfg->DBPass, c.pass) << c.doc;
        EXPECT_EQ(r.cfg->SQLitePath, c.path) << c.doc;
        EXPECT_EQ(r.cfg->DBPort, c.port) << c.doc;
    }
}

// Tokens are signed with the file's secret, but the encryption key still comes from JWT_SECRET.
// Otherwise adding a secret to setup.json would make stored passwords unreadable.
TEST(SetupFile, FileSecretSignsButKeyFollowsEnvironment) {
    TempDir dir;
    std::string envSecret(40, 'e');
    // Loaded before setup.json exists, as the state to compare with.
    auto plain = loadWith(dir, {{"JWT_SECRET", envSecret}});
    dir.write("setup.json", R"({"jwt_secret":"ffffffffffffffffffffffffffffffffffff"})");
    auto withFile = loadWith(dir, {{"JWT_SECRET", envSecret}});
    EXPECT_EQ(withFile.cfg->JWTSecret, "ffffffffffffffffffffffffffffffffffff");
    EXPECT_EQ(withFile.cfg->EncryptionKey, plain.cfg->EncryptionKey);
    // Sealed without the file and opened with it, which works only if both keys are equal.
    auto sealed = plain.cfg->EncryptPassword("pw");
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(*withFile.cfg->DecryptPassword(*sealed), "pw");
}

// With no JWT_SECRET set, the key is derived from the file's secret, and it equals the key that
// the same text gives through the environment.
TEST(SetupFile, WithoutEnvironmentSecretKeyFollowsFileSecret) {
    TempDir dir;
    std::string fileSecret(40, 'f');
    dir.write("setup.json", R"({"jwt_secret":")" + fileSecret + R"("})");
    auto fromFile = loadWith(dir);
    auto fromEnv = loadWith(dir, {{"JWT_SECRET", fileSecret}});
    // Must come after the two loads above; the third is meant to find neither a file nor an
    // environment secret.
    std::filesystem::remove(dir.file("setup.json"));
    auto placeholder = loadWith(dir);
    EXPECT_EQ(fromFile.cfg->JWTSecret, fileSecret);
    EXPECT_EQ(fromFile.cfg->EncryptionKey, fromEnv.cfg->EncryptionKey);
    EXPECT_NE(fromFile.cfg->EncryptionKey, placeholder.cfg->EncryptionKey);
}

TEST(DBOverride, Rules) {
    TempDir dir;
    dir.write("setup.json", R"({"db":{"engine":"sqlite"}})");
    // Port 0 stands for the default 3306, and the missing password is taken from DB_PASS.
    dir.write("dbconfig.json", R"({"host":"db.example","name":"mail","user":"svc","port":0})");
    auto r = loadWith(dir, {{"DB_PASS", "envpass"}});
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.cfg->DBName, "mail");  // overrides setup.json's SQLite choice
    EXPECT_EQ(r.cfg->DBHost, "db.example");
    EXPECT_EQ(r.cfg->DBPort, 3306);
    EXPECT_EQ(r.cfg->DBUser, "svc");
    EXPECT_EQ(r.cfg->DBPass, "envpass");

    // Zero is replaced by the default, but -5 passes through unchanged. A password in the file is
    // used as it is.
    dir.write("dbconfig.json", R"({"host":"db.example","name":"mail","user":"svc","port":-5,"pass":"p"})");
    r = loadWith(dir);
    EXPECT_EQ(r.cfg->DBPort, -5);
    EXPECT_EQ(r.cfg->DBPass, "p");
}

TEST(DBOverride, IncompleteOrBrokenWarnsAndKeepsEarlierLayers) {
    TempDir dir;
    std::string path = dir.file("dbconfig.json");
    // The user is missing, so the whole override is dropped: its host must not replace the one
    // from DB_HOST.
    dir.write("dbconfig.json", R"({"host":"db.example","name":"mail"})");
    auto r = loadWith(dir, {{"DB_HOST", "envhost"}});
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], "[config] " + path + ": host, name and user are required — using environment DB settings");
    EXPECT_EQ(r.cfg->DBHost, "envhost");

    dir.write("dbconfig.json", "{not json");
    r = loadWith(dir);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].rfind("[config] parse " + path + ": ", 0), 0u);
    EXPECT_NE(r.errors[0].find("— using environment DB settings"), std::string::npos);
}

TEST(DBOverride, SaveWritesExactBytesOwnerOnly) {
    TempDir dir;
    auto env = pathsEnv(dir);
    DBConfig c{"db<1>&", 3306, "mail", "svc", ""};
    ASSERT_TRUE(SaveDBOverride(c, env).ok());
    std::string path = dir.file("dbconfig.json");
    EXPECT_EQ(qv::testing::readFile(path),
              "{\n  \"host\": \"db\\u003c1\\u003e\\u0026\",\n  \"port\": 3306,\n  \"name\": \"mail\",\n  \"user\": "
              "\"svc\"\n}");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The file can hold a password, so only its owner may read and write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file may be left beside the finished one.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_TRUE(HasDBOverride(env));

    c.pass = "secret";
    // Saves over the existing file; the password now follows as the last member.
    ASSERT_TRUE(SaveDBOverride(c, env).ok());
    EXPECT_NE(qv::testing::readFile(path).find("\"pass\": \"secret\"\n}"), std::string::npos);
    auto back = LoadDBOverride(env);
    // Two levels: ok() says that reading worked, has_value() that an override was there. Both are
    // needed before `back` is dereferenced twice.
    ASSERT_TRUE(back.ok() && back->has_value());
    // The escapes are undone on reading, so the host comes back as it was saved.
    EXPECT_EQ((*back)->host, "db<1>&");
}

// The folder "nope" is never made, so the save returns an error and no override is found
// afterwards.
TEST(DBOverride, SaveIntoMissingFolderFails) {
    TempDir dir;
    auto env = mapEnv({{"DBCONFIG_PATH", dir.file("nope/dbconfig.json")}});
    EXPECT_FALSE(SaveDBOverride(DBConfig{"h", 1, "n", "u", ""}, env).ok());
    EXPECT_FALSE(HasDBOverride(env));
}

TEST(DBConfigured, Layers) {
    TempDir dir;
    EXPECT_FALSE(DBConfigured(pathsEnv(dir)));
    // An empty DB_NAME still counts: what matters is that the variable is set, not its value.
    EXPECT_TRUE(DBConfigured(pathsEnv(dir, {{"DB_NAME", ""}})));
    EXPECT_TRUE(DBConfigured(pathsEnv(dir, {{"DB_HOST", "x"}})));
    // setup.json alone is not enough; it has to contain a db object.
    dir.write("setup.json", R"({"origin":"https://x"})");
    EXPECT_FALSE(DBConfigured(pathsEnv(dir)));
    dir.write("setup.json", R"({"db":{"engine":"sqlite"}})");
    EXPECT_TRUE(DBConfigured(pathsEnv(dir)));
    dir.write("setup.json", "{}");
    dir.write("dbconfig.json", R"({"host":"h"})");  // broken override falls through
    EXPECT_FALSE(DBConfigured(pathsEnv(dir)));
    dir.write("dbconfig.json", R"({"host":"h","name":"n","user":"u"})");
    EXPECT_TRUE(DBConfigured(pathsEnv(dir)));
}

// Unset, the zone is the server's and nothing is logged. A bad name gives the same zone and one
// line, and a good name is logged as chosen.
TEST(DisplayTZ, InvalidNameFallsBackToLocalWithOneLine) {
    qv::testing::LogCapture log;
    auto local = resolveDisplayTZ(mapEnv({}));
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(log.lines().empty());
    // Compares pointers: the fallback must be the very zone object that an unset variable gives.
    EXPECT_EQ(resolveDisplayTZ(mapEnv({{"DISPLAY_TZ", "Mars/Olympus"}})), local);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("[config] DISPLAY_TZ=\"Mars/Olympus\" invalid (", 0), 0u) << log.lines()[0];
    EXPECT_NE(log.lines()[0].find(") — falling back to server local time"), std::string::npos);
    auto berlin = resolveDisplayTZ(mapEnv({{"DISPLAY_TZ", "Europe/Berlin"}}));
    ASSERT_NE(berlin, nullptr);
    EXPECT_EQ(std::string(berlin->name()), "Europe/Berlin");
    // The capture keeps earlier lines, so this is the second in all: one for the bad name, one for
    // Berlin.
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1], "[config] display timezone: Europe/Berlin");
}

}  // namespace config_files_tests
