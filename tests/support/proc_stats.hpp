// What a process costs, read from /proc (Linux): its threads, descriptors, resident memory and
// TCP connections to a port. pid 0 means this process. A process that is gone reads as 0 / empty.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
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

// CPU time the process has used so far (user and system, all its threads), in seconds.
inline double cpuSeconds(pid_t pid = 0) {
    std::ifstream in(procDir(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = s.rfind(')');
    if (close == std::string::npos || close + 2 > s.size()) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One KiB figure of the process's status ("VmRSS:", "RssAnon:", "RssFile:"), 0 when absent.
inline uint64_t statusKiB(std::string_view field, pid_t pid = 0) {
    std::ifstream in(procDir(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + field.size(), nullptr, 10);
    return 0;
}

// VmRSS in KiB.
inline uint64_t residentKiB(pid_t pid = 0) { return statusKiB("VmRSS:", pid); }
// The resident memory apart: anonymous (heap, stacks: what the process itself holds) and
// file-backed (mapped files such as the store's pages, which the kernel can drop), in KiB.
inline uint64_t anonymousKiB(pid_t pid = 0) { return statusKiB("RssAnon:", pid); }
inline uint64_t fileBackedKiB(pid_t pid = 0) { return statusKiB("RssFile:", pid); }
// VmHWM in KiB: the highest VmRSS since the start or the last resetPeakResident().
inline uint64_t peakResidentKiB(pid_t pid = 0) { return statusKiB("VmHWM:", pid); }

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
