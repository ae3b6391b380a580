// The executable's entry: the launcher picks the mode from the command line, the executable's
// name and the suite file, and runs it; the window modes get the GTK window shell. A build made
// for the tests (QV_TEST_HOOKS) also hands over the test hooks its environment asks for.
#include "desktop/modes/launcher.hpp"
#include "util/allocator.hpp"
#if QV_HAVE_WINDOW_SHELL
#include "desktop/shell/gtk_shell.hpp"
#endif
#if QV_TEST_HOOKS
#include "desktop/shell/driver.hpp"
#include "desktop/window/test_hooks.hpp"
#endif

int main(int argc, char** argv) {
    qv::TuneAllocator();
#if QV_HAVE_WINDOW_SHELL && QV_TEST_HOOKS
    const auto hooks = qv::desktop::TestHooksFrom(qv::config::processEnv());
    return qv::desktop::Launch(
        argc, argv,
        [](qv::desktop::ShellOptions opts) {
            return qv::desktop::shell::NewGtkShell(std::move(opts), &qv::desktop::shell::Driver::Start);
        },
        hooks ? &*hooks : nullptr);
#elif QV_HAVE_WINDOW_SHELL
    return qv::desktop::Launch(
        argc, argv, [](qv::desktop::ShellOptions opts) { return qv::desktop::shell::NewGtkShell(std::move(opts)); });
#else
    return qv::desktop::Launch(argc, argv);
#endif
}
