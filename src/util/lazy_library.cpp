/*
 * Loads a shared library at run time and publishes its functions through a table of slots. Binding
 * looks up every name and runs the optional ready check before it stores anything, so a failure
 * leaves the slots untouched. An empty result means success.
 */
#include "util/lazy_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qv::lazy {

std::string bindLibrary(const char* soname, std::span<const char* const> names, void** slots,
                        const std::function<std::string(void*)>& ready, Scope scope) {
    void* lib = ::dlopen(soname, RTLD_LAZY | (scope == Scope::Global ? RTLD_GLOBAL : RTLD_LOCAL));
    if (!lib) return std::string(soname) + " could not be loaded: " + ::dlerror();
    std::vector<void*> found(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        found[i] = ::dlsym(lib, names[i]);
        if (!found[i]) return std::string(soname) + " has no " + names[i];
    }
    if (ready)
        if (std::string failed = ready(lib); !failed.empty()) return std::string(soname) + ": " + failed;
    // The release store pairs with the acquire load in slot(): a thread that sees a pointer also
    // sees what ready set up.
    for (size_t i = 0; i < names.size(); ++i) __atomic_store_n(&slots[i], found[i], __ATOMIC_RELEASE);
    return {};
}

void* slot(void** slots, size_t index) { return __atomic_load_n(&slots[index], __ATOMIC_ACQUIRE); }

void failedToLoad(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    // _Exit ends the process without running static destructors or atexit handlers.
    std::_Exit(1);
}

}  // namespace qv::lazy
