// The data folder, the session-signing secret and the log file with its rotation.
#include "desktop/data/datadir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "config/config.hpp"
#include "support/test_env.hpp"
#include "util/log.hpp"

namespace qv::desktop::datadir_test {
namespace {

namespace fs = std::filesystem;

// An empty string passes, since all_of is true for no characters, so callers need their own length
// check. The secret test expects 64 characters just before it calls this.
bool isLowerHex(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(DataFolder, UnderTheUserConfigFolderElseTheWorkingFolder) {
    EXPECT_EQ(DataDir(config::mapEnv({{"HOME", "/home/u"}})), "/home/u/.config/Quorvane");
    EXPECT_EQ(DataDir(config::mapEnv({{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}})), "/xdg/Quorvane");
    // A relative XDG_CONFIG_HOME is not used: with no HOME either, the result is the bare
    // "Quorvane", not "relative/Quorvane".
    EXPECT_EQ(DataDir(config::mapEnv({{"XDG_CONFIG_HOME", "relative"}})), "Quorvane");
    EXPECT_EQ(DataDir(config::mapEnv({})), "Quorvane");
}

// The folder holds the store, the secret and a log naming people: owner-only, new or not.
TEST(DataFolder, MadeAndKeptOwnerOnly) {
    testing::TempDir tmp;
    // The parent folder "new" does not exist either, so makeDataDir has to create the whole path.
    const std::string fresh = tmp.file("new/Quorvane");
    ASSERT_TRUE(makeDataDir(fresh).ok());
    const std::string older = tmp.file("older");
    // The chmod that follows sets 0755 whatever the umask made of the new folder, so the second
    // makeDataDir call has group and other bits to remove.
    fs::create_directories(older);
    ::chmod(older.c_str(), 0755);
    ASSERT_TRUE(makeDataDir(older).ok());
    for (const auto& dir : {fresh, older}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        // The mask drops the file type bits that st_mode also carries, leaving just the
        // permissions to compare.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
}

TEST(DataFolder, LocalDataIsTheStoreOrTheMailServerSettings) {
    // Each name gets a fresh folder, so either file alone must be enough. The content "x" is
    // neither a database nor JSON: presence decides, not content.
    for (const std::string file : {"quorvane.db", "mailserver.json"}) {
        testing::TempDir tmp;
        EXPECT_FALSE(hasLocalData(tmp.path().string()));
        tmp.write(file, "x");
        EXPECT_TRUE(hasLocalData(tmp.path().string())) << file;
    }
}

TEST(Secret, KeptWhenLongEnoughElseMadeAnew) {
    struct Case {
        std::optional<std::string> before;  // nothing: no file
        bool kept;
    };
    // 39 letters and a line end make 40 bytes. A loader that trimmed would return 39, still long
    // enough to keep, and so fail the equality check below rather than the length rule.
    const std::string forty = std::string(39, 's') + "\n";
    // The limit lies between the second and third cases: 31 bytes are replaced, 32 are kept. The
    // kept ones are not hex, so length alone decides.
    for (const Case& c : std::vector<Case>{
             {std::nullopt, false},
             {std::string(31, 'a'), false},
             {std::string(32, 'a'), true},
             {forty, true},  // nothing trimmed
         }) {
        testing::TempDir tmp;
        const std::string path = tmp.file("secret.key");
        if (c.before) tmp.write("secret.key", *c.before);
        auto secret = loadOrCreateSecret(path);
        ASSERT_TRUE(secret.ok()) << secret.error().message;
        if (c.kept) {
            EXPECT_EQ(*secret, *c.before);
            continue;
        }
        EXPECT_EQ(secret->size(), 64u);
        EXPECT_TRUE(isLowerHex(*secret)) << *secret;
        EXPECT_EQ(testing::readFile(path), *secret) << "no line end";
        EXPECT_EQ(qv::testing::fileMode(path), 0600u);
        // A second load must read back what the first one saved. A secret that was returned but
        // not stored would differ here.
        auto again = loadOrCreateSecret(path);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, *secret);
    }
}

TEST(Secret, StartsFailWhenTheNewSecretCannotBeSaved) {
    testing::TempDir tmp;
    // The parent folder is absent, and the loader must report that instead of returning a secret
    // that the next start could not find again.
    auto secret = loadOrCreateSecret(tmp.file("missing-folder/secret.key"));
    EXPECT_FALSE(secret.ok());
}

TEST(Secret, ProcessesCreatingItAtOnceAgreeOnOne) {
    // The outcome depends on thread timing, so the race is run 20 times, each in an empty folder
    // where no secret exists yet.
    for (int round = 0; round < 20; ++round) {
        testing::TempDir tmp;
        const std::string path = tmp.file("secret.key");
        // Sized before the threads start and never resized: each thread writes its own element, so
        // no lock is needed, and the joins make the results visible here.
        std::vector<std::string> got(4);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < got.size(); ++i)
            threads.emplace_back([&, i] { got[i] = loadOrCreateSecret(path).value_or("failed"); });
        for (auto& t : threads) t.join();
        for (const auto& s : got) EXPECT_EQ(s, got[0]);
        EXPECT_EQ(testing::readFile(path), got[0]);
        // The single entry is secret.key itself; a temporary file left by a thread that lost the
        // race would raise the count.
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1) << "no leftovers";
    }
}

TEST(Logging, RotatesOnlyALogLargerThanFiveMebibytes) {
    struct Case {
        uint64_t size;
        bool rotated;
    };
    // The limit itself is still allowed: a log of exactly kLogRotateBytes stays, one byte more is
    // moved to ".old".
    for (const Case& c : std::vector<Case>{{kLogRotateBytes, false}, {kLogRotateBytes + 1, true}}) {
        testing::TempDir tmp;
        const std::string log = tmp.file("calendar.log");
        {
            // The enclosing block closes the stream, so the full size is on disk before the
            // logging setup looks at it.
            std::ofstream out(log, std::ios::binary);
            out << std::string(c.size, 'x');
        }
        setupDesktopLogging(tmp.path().string(), suite::App::Calendar);
        log::closeFile();
        EXPECT_EQ(fs::exists(log + ".old"), c.rotated) << c.size;
        std::string text = testing::readFile(log);
        const std::string banner = "starting (calendar, version " + config::Version + ")";
        // On failure just the last 200 characters are printed, as an unrotated log starts with
        // megabytes of filler.
        ASSERT_NE(text.find(banner), std::string::npos) << text.substr(text.size() > 200 ? text.size() - 200 : 0);
        // Unrotated, the text is the filler plus the new lines and so longer than c.size. Rotated,
        // the new log holds little more than the banner and is far shorter.
        EXPECT_EQ(text.size() > c.size, !c.rotated) << "appended, not replaced";
        if (c.rotated) {
            EXPECT_EQ(fs::file_size(log + ".old"), c.size);
        }
    }
}

}  // namespace
}  // namespace qv::desktop::datadir_test
