// The window always appears, however GTK's start and the window icon's decoding interleave:
// each start runs in a fresh process (GTK starts once per process), with the icon decoded over
// and over on its thread for as long as GTK is starting; the window must reach the X server
// with every icon size. A start that hangs is killed and named.
//
// Run by CTest under dbus-run-session (tests/e2e/desktop/CMakeLists.txt).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "desktop/icons/app_icon.hpp"
#include "desktop/shell/gtk_shell.hpp"
#include "desktop/shell/icon_pixels.hpp"
#include "harness.hpp"
#include "support/wait.hpp"
#include "x11_hints.hpp"

namespace qv::desktop_e2e {
namespace {

constexpr int kStarts = 24;
constexpr const char* kChildFlag = "--icon-race-child";

// One start in this process: 0 when the window showed with every icon size.
int raceOnce(const std::string& slug) {
    desktop::shell::RaceIconDecodeWithGtkStartForTests();
    desktop::ShellOptions opts;
    opts.appName = "Quorvane";
    opts.iconPNG = std::string(desktop::AppIconPNG(slug));
    auto shell = desktop::shell::NewGtkShell(std::move(opts));
    if (!shell) {
        std::fprintf(stderr, "no shell: %s\n", shell.error().message.c_str());
        return 2;
    }
    desktop::WindowOptions w;
    w.name = "main";
    w.title = "Quorvane";
    w.width = 320;
    w.height = 240;
    if (!(*shell)->createWindow(w)) return 3;
    std::vector<int> widths;
    std::thread look([&] {
        (void)qv::testing::waitUntil(
            [&] {
                const uint64_t xid = (*shell)->nativeWindowId("main");
                if (xid) widths = iconWidths(::getenv("DISPLAY"), xid);
                return !widths.empty();
            },
            {.limit = 10s, .every = 20ms});
        (*shell)->quit();
    });
    (void)(*shell)->run();
    look.join();
    const std::vector<int> want(std::begin(desktop::shell::kIconSizes), std::end(desktop::shell::kIconSizes));
    if (widths != want) {
        std::fprintf(stderr, "icon widths on the window: %zu\n", widths.size());
        return 4;
    }
    return 0;
}

TEST(IconRace, EveryStartShowsItsWindowWithItsIcon) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    for (int i = 0; i < kStarts; ++i) {
        const std::string slug = i % 2 ? "calendar" : "mail";
        const std::string log = artifacts() + "/icon-race-" + std::to_string(i) + ".log";
        const pid_t child = spawn({self, kChildFlag, slug}, {{"DISPLAY", stage->display}}, log);
        const int status = waitExit(child, 30s);
        ASSERT_EQ(status, 0) << "start " << i << " (" << slug << ")"
                             << (status < 0 ? ": the window never appeared, killed" : "") << "\n"
                             << readAll(log);
    }
}

class Session : public ::testing::Environment {
public:
    void SetUp() override {
        stage = new Stage;
        stage->SetUp();
        ::setenv("NO_AT_BRIDGE", "1", 1);
    }
    void TearDown() override {
        stage->TearDown();
        delete stage;
        stage = nullptr;
    }
};

}  // namespace
}  // namespace qv::desktop_e2e

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == qv::desktop_e2e::kChildFlag) {
        ::setenv("NO_AT_BRIDGE", "1", 1);
        return qv::desktop_e2e::raceOnce(argv[2]);
    }
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new qv::desktop_e2e::Session);
    return RUN_ALL_TESTS();
}
