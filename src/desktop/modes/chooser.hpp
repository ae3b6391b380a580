// The first-run chooser: a small window that asks how the suite is used on this computer and
// records the answer in the suite file. The launcher starts the process again after a choice,
// so the chosen mode opens at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "config/env.hpp"
#include "desktop/data/suite.hpp"
#include "desktop/hosted/firstrun.hpp"
#include "desktop/window/test_hooks.hpp"
#include "desktop/window/window_shell.hpp"

namespace qv::desktop {

// "firstrun", "<Name> — Get Started", 560×640, not resizable, no file drops, the page at "/".
WindowOptions chooserWindowOptions(suite::App app);

struct ChooserRunOptions {
    suite::App app = suite::App::Mail;
    ShellFactory shells;  // required
    config::EnvLookup env = config::processEnv();
    const TestHooks* hooks = nullptr;
    hosted::ChooserPrefill prefill;  // what the page opens with
    // Between the choice and the quit: the page's answer reaches the window and its notice shows.
    std::chrono::milliseconds settle{700};
    // Starts the chosen mode's process and answers the read end of its handoff pipe (see
    // handoff.hpp): the window then stays until that process's first page is up (or it ends, or
    // handoffLimit passes) instead of the settle. Unset or failing: the settle, then the quit.
    std::function<Result<int>()> startChosen;
    std::chrono::milliseconds handoffLimit{20'000};
};

// Shows the chooser and returns when its window loop has ended: the mode chosen ("hosted" or
// "local"), or nothing when the window was closed without a choice. A failing window loop only
// logs ("[suite] first-run: …"); a shell that cannot be built is an error.
Result<std::optional<std::string>> runFirstRunChooser(const ChooserRunOptions& opts);

}  // namespace qv::desktop
