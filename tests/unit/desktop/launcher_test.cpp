// The command line and the mode decision.
#include "desktop/modes/launcher.hpp"

#include <gtest/gtest.h>

namespace qv::desktop::launcher_test {
namespace {

using suite::App;

// Feeds tables of command lines to ParseArgs, then passes parsed arguments to DecideMode together
// with two callbacks standing for the suite file and the local data. The parse tests pin which
// switch wins and what a missing or unknown value does. The mode test pins the order in which the
// command line, the file and the data are consulted, and counts the file reads to show when the
// file is left alone.
TEST(Arguments, ReadLeftToRightWholeAndCaseSensitive) {
    struct Case {
        std::vector<std::string> argv;
        App app;
        bool core;
        std::optional<std::string> hosted;
        Args::Now now;
    };
    const auto none = Args::Now::None;
    // The program's own name can choose the app, as /opt/Murmelo gives Chat. A repeated switch
    // keeps its last value, so notes then calendar gives Calendar, and a switch at the end with no
    // value changes nothing. App names match in any case, but --CORE is not --core.
    for (const Case& c : std::vector<Case>{
             {{"/usr/bin/quorvane"}, App::Mail, false, {}, none},
             {{"/opt/Murmelo"}, App::Chat, false, {}, none},
             {{"quorvane", "--app", "Chat"}, App::Chat, false, {}, none},
             {{"quorvane", "--app", "notes", "--app", "calendar"}, App::Calendar, false, {}, none},
             {{"quorvane", "--app"}, App::Mail, false, {}, none},
             {{"quorvane", "--CORE", "-core", "--core=1"}, App::Mail, false, {}, none},
             {{"quorvane", "--core", "--suite-hosted", "https://a.test"}, App::Mail, true, "https://a.test", none},
             {{"quorvane", "--suite-hosted", "https://a.test", "--suite-hosted", "https://b.test"},
              App::Mail,
              false,
              "https://b.test",
              none},
             {{"quorvane", "--suite-hosted"}, App::Mail, false, {}, none},
             // The value after --app is consumed even when it looks like a switch.
             {{"quorvane", "--app", "--core"}, App::Mail, false, {}, Args::Now::BadApp},
             {{"quorvane", "--update-apply-test", "--app", "bogus"}, App::Mail, false, {}, Args::Now::UpdateApplyTest},
             {{"quorvane", "--update-relaunched", "--update-apply-test"},
              App::Mail,
              false,
              {},
              Args::Now::UpdateRelaunched},
         }) {
        std::string line;
        for (const auto& a : c.argv) line += a + " ";
        SCOPED_TRACE(line);
        Args a = ParseArgs(c.argv);
        EXPECT_EQ(a.now, c.now);
        // Once an immediate action is set, the remaining fields are not compared, so their columns
        // in those rows are only fillers. The first such action ends the reading:
        // --update-apply-test before a bogus app gives UpdateApplyTest, not BadApp.
        if (a.now != none) continue;
        EXPECT_EQ(a.app, c.app);
        EXPECT_EQ(a.core, c.core);
        EXPECT_EQ(a.hostedURL, c.hosted);
    }
}

TEST(Arguments, AnUnknownAppStopsWithTheParseError) {
    Args a = ParseArgs({"quorvane", "--app", "bogus", "--core"});
    EXPECT_EQ(a.now, Args::Now::BadApp);
    EXPECT_EQ(a.badApp, R"(unknown app "bogus" (want mail|calendar|notes|contacts|chat))");
    // The --core in this line stands after the bad name, so a true value would mean that parsing
    // had gone on past the error.
    EXPECT_FALSE(a.core) << "nothing after it is read";
}

TEST(Modes, FirstMatchWins) {
    struct Case {
        std::string name;
        std::vector<std::string> argv;
        // No value means there is no suite file, which differs from a file whose mode is empty:
        // without local data the first leads to the chooser, the second to Desktop.
        std::optional<suite::Connection> file;
        bool localData;
        Mode mode;
        std::string url;
        // Only the row for chat with a local file sets this. That row gets Desktop mode where
        // notes gets SuiteLocal, and the flag separates it from chat with a desktop file, which
        // gets the same mode.
        bool besideCore = false;
    };
    for (const Case& c : std::vector<Case>{
             {"core before everything",
              {"q", "--core", "--suite-hosted", "https://a.test"},
              suite::Connection{"hosted", "https://b.test"},
              true,
              Mode::Core,
              ""},
             {"hosted address over the file",
              {"q", "--suite-hosted", "https://a.test"},
              suite::Connection{"local", ""},
              false,
              Mode::SuiteHosted,
              "https://a.test"},
             {"hosted file",
              {"q"},
              suite::Connection{"hosted", "https://b.test"},
              false,
              Mode::SuiteHosted,
              "https://b.test"},
             {"hosted file without address", {"q"}, suite::Connection{"hosted", ""}, false, Mode::SuiteHosted, ""},
             {"local file", {"q", "--app", "notes"}, suite::Connection{"local", ""}, false, Mode::SuiteLocal, ""},
             {"local file for chat",
              {"q", "--app", "chat"},
              suite::Connection{"local", ""},
              false,
              Mode::Desktop,
              "",
              true},
             {"desktop file for chat",
              {"q", "--app", "chat"},
              suite::Connection{"desktop", ""},
              false,
              Mode::Desktop,
              ""},
             {"other mode", {"q"}, suite::Connection{"", ""}, false, Mode::Desktop, ""},
             {"no file, local data", {"q"}, std::nullopt, true, Mode::Desktop, ""},
             {"nothing at all", {"q"}, std::nullopt, false, Mode::Chooser, ""},
         }) {
        SCOPED_TRACE(c.name);
        int suiteReads = 0;
        // Both sources are passed as functions, so a decision settled by the command line need not
        // touch the disk.
        Decision d = DecideMode(
            ParseArgs(c.argv),
            [&]() -> std::optional<suite::Config> {
                ++suiteReads;
                if (!c.file) return std::nullopt;
                return suite::Config{*c.file};
            },
            [&] { return c.localData; });
        EXPECT_EQ(d.mode, c.mode);
        EXPECT_EQ(d.instanceURL, c.url);
        EXPECT_EQ(d.besideCore, c.besideCore);
        // Checked for the core alone; the other rows set no rule on how often the file is read.
        if (c.mode == Mode::Core) {
            EXPECT_EQ(suiteReads, 0) << "the core never reads the suite file";
        }
    }
}

}  // namespace
}  // namespace qv::desktop::launcher_test
