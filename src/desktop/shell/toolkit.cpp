#include "desktop/shell/toolkit.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "desktop/process/start_trace.hpp"
#include "desktop/shell/toolkit_names.inc"
#include "util/lazy_library.hpp"

namespace {

// WebKitGTK names GTK, GDK, cairo, libsoup and JavaScriptCore among its own needs, so one
// handle finds every function.
constexpr const char* kLibrary = "libwebkit2gtk-4.1.so.0";

}  // namespace

namespace qv::desktop::toolkit {

namespace {

struct Loader {
    std::once_flag once;
    Status outcome;

    Status load() {
        std::call_once(once, [this] { outcome = bind(); });
        return outcome;
    }

    // Global, as when it was linked: the modules GTK and GIO load later (input methods, GIO
    // extensions) expect its symbols in the global scope.
    static Status bind() {
        startMark("toolkit: loading");
        const std::string failed = lazy::bindLibrary(kLibrary, kNames, qv_toolkit_slots, {}, lazy::Scope::Global);
        if (!failed.empty()) return Error("the window toolkit: " + failed);
        startMark("toolkit: loaded");
        return {};
    }
};

Loader& loader() {
    static Loader l;
    return l;
}

}  // namespace

Status Load() { return loader().load(); }

}  // namespace qv::desktop::toolkit

// A stub's first call lands here. A window cannot be shown without the toolkit, so a
// missing or incomplete one ends the process with the reason rather than a crash.
void* qv_toolkit_resolve(uint64_t index) {
    if (qv::Status st = qv::desktop::toolkit::Load(); !st) {
        std::fprintf(stderr, "%s\n", st.error().message.c_str());
        std::_Exit(1);
    }
    return qv::lazy::slot(qv_toolkit_slots, index);
}
