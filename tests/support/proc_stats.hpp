// What a process costs, read from /proc (Linux): its threads, descriptors, resident memory and
// TCP connections to a port. pid 0 means this process. A process that is gone reads as 0 / empty.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace qv::testing {

inline std::string procDir(pid_t pid) { return pid > 0 ? "/proc/" + std::to_string(pid) : "/proc/self"; }

// The ids of the process's threads right now.
inline std::vector<long> threadIds(pid_t pid = 0) {
    std::vector<long> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(procDir(pid) + "/task", ec))
        out.push_back(std::strtol(e.path().filename().c_str(), nullptr, 10));
    return out;
}

inline size_t threadCount(pid_t pid = 0) { return threadIds(pid).size(); }

// Open file descriptors, and the highest of them (-1: none).
inline std::pair<size_t, long> openFds(pid_t pid = 0) {
    size_t n = 0;
    long highest = -1;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(procDir(pid) + "/fd", ec)) {
        ++n;
        highest = std::max(highest, std::strtol(e.path().filename().c_str(), nullptr, 10));
    }
    return {n, highest};
}

// VmRSS in KiB.
inline uint64_t residentKiB(pid_t pid = 0) {
    std::ifstream in(procDir(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

// VmHWM in KiB: the highest VmRSS since the start or the last resetPeakResident().
inline uint64_t peakResidentKiB(pid_t pid = 0) {
    std::ifstream in(procDir(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Starts a new peak from the current VmRSS (the owner's own processes only).
inline bool resetPeakResident(pid_t pid = 0) {
    std::ofstream out(procDir(pid) + "/clear_refs");
    out << "5";
    return static_cast<bool>(out.flush());
}

// Established TCP connections (IPv4 and IPv6) the process holds to `remotePort`.
inline size_t establishedTo(pid_t pid, int remotePort) {
    std::set<unsigned long> inodes;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(procDir(pid) + "/fd", ec)) {
        std::error_code lec;
        const std::string target = std::filesystem::read_symlink(e.path(), lec).string();
        unsigned long inode = 0;
        if (!lec && std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    size_t n = 0;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in(procDir(pid) + table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream row(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout;
            unsigned long inode = 0;
            if (!(row >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode))
                continue;
            if (state != "01" || !inodes.count(inode)) continue;  // 01: ESTABLISHED
            const auto colon = remote.rfind(':');
            if (colon == std::string::npos) continue;
            if (std::strtol(remote.c_str() + colon + 1, nullptr, 16) == remotePort) ++n;
        }
    }
    return n;
}

}  // namespace qv::testing
