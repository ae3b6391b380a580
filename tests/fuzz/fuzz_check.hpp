// Invariant checks for the fuzz targets: a broken invariant prints what broke and aborts, so
// libFuzzer keeps the input like any other crash. Reproduce with `<target> <input file>`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define QV_FUZZ_CHECK(cond, what)                                         \
    do {                                                                  \
        if (!(cond)) ::qv::fuzz::broken(#cond, what, __FILE__, __LINE__); \
    } while (0)

namespace qv::fuzz {

[[noreturn]] inline void broken(const char* cond, std::string_view what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s (", file, line, cond);
    std::fwrite(what.data(), 1, what.size(), stderr);  // may hold NUL bytes
    std::fputs(")\n", stderr);
    std::abort();
}

inline std::string_view bytes(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

}  // namespace qv::fuzz
