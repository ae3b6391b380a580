// The executable's entry: which suite application this process is, the command line, and the
// mode it runs in for its whole life (the local core, a suite application against a hosted
// instance or the local core, the first-run chooser, or the single-process desktop).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/data/suite.hpp"
#include "desktop/window/test_hooks.hpp"
#include "desktop/window/window_shell.hpp"

namespace qv::desktop {

struct Args {
    suite::App app = suite::App::Mail;
    bool core = false;
    std::optional<std::string> hostedURL;
    // A switch that ends the process as soon as it is read; arguments after it are not read.
    enum class Now { None, BadApp, UpdateApplyTest, UpdateRelaunched } now = Now::None;
    std::string badApp;  // the parse error's text, for Now::BadApp
};

// argv[0] picks the application; then left to right, each argument compared whole:
// "--app X", "--core", "--suite-hosted URL", "--update-apply-test", "--update-relaunched".
// Anything else is ignored, and so are "--app" and "--suite-hosted" as the last argument.
Args ParseArgs(const std::vector<std::string>& argv);

enum class Mode { Core, SuiteHosted, SuiteLocal, Chooser, Desktop };
struct Decision {
    Mode mode = Mode::Chooser;
    std::string instanceURL;  // SuiteHosted
    // Desktop: the chat application of a suite in local mode, on the same store as the core.
    bool besideCore = false;
};

// First match wins: --core; --suite-hosted; suite.json mode "hosted"; mode "local" for any
// application but chat; any suite.json; local data in the data folder; else the chooser.
// loadSuite gives the suite file (nothing when missing or unreadable); it is not called for
// the core. hasLocalData is called only when there is no suite file.
Decision DecideMode(const Args& args, const std::function<std::optional<suite::Config>()>& loadSuite,
                    const std::function<bool()>& hasLocalData);

// The whole process: parses, decides and runs the mode; answers the exit status. `shells`
// builds the window shell of the window modes; without one they say so and end with 2.
// `hooks`: a build made for the tests hands over what its environment asks for; none otherwise.
int Launch(int argc, char** argv, ShellFactory shells = {}, const TestHooks* hooks = nullptr);

}  // namespace qv::desktop
