#include "desktop/shell/toolkit.hpp"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "desktop/start_trace.hpp"

namespace {

constexpr std::array kNames = {
#include "desktop/shell/toolkit_names.inc"
};

// WebKitGTK names GTK, GDK, cairo, libsoup and JavaScriptCore among its own needs, so one
// handle finds every function.
constexpr const char* kLibrary = "libwebkit2gtk-4.1.so.0";

}  // namespace

extern "C" {
extern void* qv_toolkit_slots[];
void* qv_toolkit_resolve(uint64_t index) __attribute__((visibility("hidden")));
}

namespace qv::desktop::toolkit {

namespace {

struct Loader {
    std::once_flag once;
    Status outcome;

    Status load() {
        std::call_once(once, [this] { outcome = bind(); });
        return outcome;
    }

    static Status bind() {
        startMark("toolkit: loading");
        void* lib = ::dlopen(kLibrary, RTLD_LAZY | RTLD_GLOBAL);
        if (!lib) return Error(std::string("the window toolkit could not be loaded: ") + ::dlerror());
        for (size_t i = 0; i < kNames.size(); ++i) {
            void* fn = ::dlsym(lib, kNames[i]);
            if (!fn) return Error(std::string("the window toolkit has no ") + kNames[i]);
            __atomic_store_n(&qv_toolkit_slots[i], fn, __ATOMIC_RELEASE);
        }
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
    return __atomic_load_n(&qv_toolkit_slots[index], __ATOMIC_ACQUIRE);
}
