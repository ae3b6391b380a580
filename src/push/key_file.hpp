// Reading a whole key file, with the error texts the senders wrap.
#pragma once

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "util/result.hpp"

namespace qv::push::detail {

// "open <path>: <reason>" when the file cannot be read.
inline Result<std::string> readKeyFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error("open " + path + ": " + std::strerror(errno));
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return Error("read " + path + ": " + std::strerror(errno));
    return out.str();
}

}  // namespace qv::push::detail
