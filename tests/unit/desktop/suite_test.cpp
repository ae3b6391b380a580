// The suite application table, the application from a word or an executable name, and the
// suite folder with its two files.
#include "desktop/data/suite.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/test_env.hpp"

namespace qv::desktop::suite::suite_test {
namespace {

namespace fs = std::filesystem;

// Checks the suite's lookups on plain values first, then its folder and two JSON files on a real
// file system. The process environment is left alone: each folder or file test passes a map
// through config::mapEnv, and that map decides where the suite folder lies. The file tests share a
// fixture whose temporary directory and lookup name the same folder, so raw text put there is what
// the loaders read, and what Save writes can be compared byte for byte.
TEST(SuiteApps, ParseAppAcceptsKeysSingularsAndProductNames) {
    struct Case {
        std::string in;
        App want;
    };
    for (const Case& c : std::vector<Case>{
             {"", App::Mail},
             {"  Notes  ", App::Notes},
             {"note", App::Notes},
             {"CONTACT", App::Contacts},
             {"contacts", App::Contacts},
             {"Tidewick", App::Calendar},
             {"calendar", App::Calendar},
             {"murmelo", App::Chat},
             {"Quorvane", App::Mail},
             {"Jotterby", App::Notes},
             {"Rosterly", App::Contacts},
         }) {
        auto got = ParseApp(c.in);
        ASSERT_TRUE(got.ok()) << c.in;
        EXPECT_EQ(*got, c.want) << c.in;
    }
}

// The error repeats the word untrimmed and escaped: the expected text is a raw string, so the tab
// in " Bogus\t" must come out as a backslash and a t. A stray plural is not forgiven either, so
// "calendars" fails although "calendar" is a key.
TEST(SuiteApps, ParseAppQuotesAnUnknownWordAsGiven) {
    struct Case {
        std::string in, error;
    };
    for (const Case& c : std::vector<Case>{
             {"calendars", R"(unknown app "calendars" (want mail|calendar|notes|contacts|chat))"},
             {" Bogus\t", R"(unknown app " Bogus\t" (want mail|calendar|notes|contacts|chat))"},
         }) {
        auto got = ParseApp(c.in);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message, c.error);
    }
}

// Unlike ParseApp, this lookup has no error result. Folders go at either kind of slash, one
// extension is dropped and case is ignored, so "C:\Apps\Tidewick.exe" is looked up as Tidewick and
// gives Calendar.
TEST(SuiteApps, FromExeNameFallsBackToMail) {
    struct Case {
        std::string path;
        App want;
    };
    for (const Case& c : std::vector<Case>{
             {"/opt/quorvane/Murmelo", App::Chat},
             {"C:\\Apps\\Tidewick.exe", App::Calendar},
             {"/usr/bin/mail.bin", App::Mail},
             {"./MAIL", App::Mail},
             {"/usr/bin/quorvane", App::Mail},
             {"/usr/bin/something-else", App::Mail},
             {"notes.app.exe", App::Mail},  // only the last extension goes: "notes.app"
         }) {
        EXPECT_EQ(FromExeName(c.path), c.want) << c.path;
    }
}

TEST(SuiteApps, TableRowsShareOnePrefixAndEndInTheirKey) {
    std::string prefix;
    for (App app : {App::Mail, App::Calendar, App::Notes, App::Contacts, App::Chat}) {
        const Identity& id = identity(app);
        EXPECT_EQ(id.app, app);
        EXPECT_EQ(id.Slug, key(app));
        const std::string suffix = ".suite." + std::string(key(app));
        // This must be an assertion that stops the test: the subtraction below would wrap around
        // if SingleID were shorter than the suffix.
        ASSERT_TRUE(id.SingleID.ends_with(suffix)) << id.SingleID;
        std::string p(id.SingleID.substr(0, id.SingleID.size() - suffix.size()));
        // The first row, Mail, sets the prefix, and the later rows are held to it.
        if (prefix.empty()) prefix = p;
        EXPECT_EQ(p, prefix);
    }
    EXPECT_EQ(identity(App::Mail).StartRoute, "/mailbox/me/inbox");
    EXPECT_EQ(identity(App::Chat).Name, "Murmelo");
}

TEST(SuiteFolder, ChosenFromTheEnvironmentAndMadeOwnerOnly) {
    testing::TempDir tmp;
    struct Case {
        std::map<std::string, std::string> env;
        std::string want;
    };
    // The first row's parent folders do not exist, so the whole path has to be created. In the
    // second, an empty QV_SUITE_DIR counts as unset and HOME/.config is used. In the third,
    // XDG_CONFIG_HOME wins over HOME.
    for (const Case& c : std::vector<Case>{
             {{{"QV_SUITE_DIR", tmp.file("a/b/suite")}, {"HOME", tmp.file("home")}}, tmp.file("a/b/suite")},
             {{{"QV_SUITE_DIR", ""}, {"HOME", tmp.file("home")}}, tmp.file("home/.config/QuorvaneSuite")},
             {{{"XDG_CONFIG_HOME", tmp.file("xdg")}, {"HOME", tmp.file("home")}}, tmp.file("xdg/QuorvaneSuite")},
         }) {
        auto dir = SuiteDir(config::mapEnv(c.env));
        ASSERT_TRUE(dir.ok()) << dir.error().message;
        EXPECT_EQ(*dir, c.want);
        EXPECT_TRUE(fs::is_directory(*dir));
        EXPECT_EQ(qv::testing::fileMode(*dir), 0700u);
    }
    EXPECT_FALSE(SuiteDir(config::mapEnv({})).ok()) << "no suite folder, no HOME";
}

// A suite folder an older version left open is narrowed: it holds the session.
TEST(SuiteFolder, AnOpenFolderIsNarrowedToTheOwner) {
    testing::TempDir tmp;
    // The mode given by create_directories depends on the umask, so the chmod is what guarantees a
    // folder open to others.
    fs::create_directories(tmp.file("open"));
    ::chmod(tmp.file("open").c_str(), 0755);
    auto dir = SuiteDir(config::mapEnv({{"QV_SUITE_DIR", tmp.file("open")}}));
    ASSERT_TRUE(dir.ok()) << dir.error().message;
    EXPECT_EQ(qv::testing::fileMode(*dir), 0700u);
}

class SuiteFiles : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return tmp_.file("suite/" + name); }
    // Writes the text as given, without going through Save, so a test can plant malformed or
    // partial JSON. It makes the folder itself because no suite call may have done so yet.
    void put(const std::string& name, const std::string& content) {
        fs::create_directories(tmp_.file("suite"));
        tmp_.write("suite/" + name, content);
    }
    testing::TempDir tmp_;
    // Must stay declared after tmp_, since members are initialised in that order and this one
    // calls tmp_.file.
    config::EnvLookup env_ = config::mapEnv({{"QV_SUITE_DIR", tmp_.file("suite")}});
};

TEST_F(SuiteFiles, ConfigLoadsWhatIsThereAndNothingWhenMissing) {
    // A missing file is a success that holds no value, which callers can tell apart from a file
    // that fails to load.
    auto none = LoadConfig(env_);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    // The unknown key "extra" is ignored, and the absent instance_url loads as an empty string.
    put("suite.json", R"({"connection":{"mode":"local"},"extra":1})");
    auto local = LoadConfig(env_);
    ASSERT_TRUE(local.ok()) << local.error().message;
    ASSERT_TRUE(local->has_value());
    EXPECT_EQ((*local)->connection.mode, "local");
    EXPECT_EQ((*local)->connection.instance_url, "");

    // Cut-off JSON, a number where mode needs a string, and an array at the top level are all
    // errors, not an absent config.
    for (const std::string bad : {"{", R"({"connection":{"mode":7}})", "[1]"}) {
        put("suite.json", bad);
        EXPECT_FALSE(LoadConfig(env_).ok()) << bad;
    }
}

TEST_F(SuiteFiles, SavedFilesAreIndentedOwnerOnlyJSON) {
    ASSERT_TRUE(Save(Config{{"hosted", "https://mail.example.test"}}, env_).ok());
    EXPECT_EQ(
        testing::readFile(path("suite.json")),
        "{\n  \"connection\": {\n    \"mode\": \"hosted\",\n    \"instance_url\": \"https://mail.example.test\"\n  }\n}\n");
    EXPECT_EQ(qv::testing::fileMode(path("suite.json")), 0600u);
    auto back = LoadConfig(env_);
    ASSERT_TRUE(back.ok() && back->has_value());
    EXPECT_EQ((*back)->connection.instance_url, "https://mail.example.test");

    ASSERT_TRUE(Save(Session{"tok<en>", "a@example.test", "https://mail.example.test"}, env_).ok());
    EXPECT_EQ(testing::readFile(path("session.json")),
              "{\n  \"token\": \"tok\\u003cen\\u003e\",\n  \"email\": \"a@example.test\",\n"
              "  \"instance_url\": \"https://mail.example.test\"\n}\n");
    EXPECT_EQ(qv::testing::fileMode(path("session.json")), 0600u);
}

TEST_F(SuiteFiles, SessionWithoutTokenIsNoSessionAndClearingTwiceIsFine) {
    // An empty token means no session even though the file parses and has an email.
    put("session.json", R"({"token":"","email":"a@example.test"})");
    auto empty = LoadSession(env_);
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->has_value());

    put("session.json", R"({"token":"t","email":"a@example.test","instance_url":"https://x.test"})");
    auto s = LoadSession(env_);
    ASSERT_TRUE(s.ok() && s->has_value());
    EXPECT_EQ((*s)->email, "a@example.test");

    // The first call removes the file; the second finds none and still succeeds.
    EXPECT_TRUE(ClearSession(env_).ok());
    EXPECT_FALSE(fs::exists(path("session.json")));
    EXPECT_TRUE(ClearSession(env_).ok());
    auto gone = LoadSession(env_);
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone->has_value());
}

}  // namespace
}  // namespace qv::desktop::suite::suite_test
