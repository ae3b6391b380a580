// The executable's entry: the launcher picks the mode from the command line, the executable's
// name and the suite file, and runs it; the window modes get the GTK window shell.
#include "desktop/launcher.hpp"
#include "util/allocator.hpp"
#if QV_HAVE_WINDOW_SHELL
#include "desktop/shell/gtk_shell.hpp"
#endif

int main(int argc, char** argv) {
    qv::TuneAllocator();
#if QV_HAVE_WINDOW_SHELL
    return qv::desktop::Launch(argc, argv, qv::desktop::shell::NewGtkShell);
#else
    return qv::desktop::Launch(argc, argv);
#endif
}
