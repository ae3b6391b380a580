// A dependency a component cannot work without, checked where the component is built: a
// missing one is a wiring fault, reported at once rather than replaced by a process default.
#pragma once

#include <stdexcept>
#include <string>

namespace qv::util {

// p itself; throws std::invalid_argument naming what when p is empty (null pointer, empty
// function).
template <class P>
const P& required(const P& p, const char* what) {
    if (!p) throw std::invalid_argument(std::string(what) + " is required");
    return p;
}

}  // namespace qv::util
