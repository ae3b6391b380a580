/*
 * Keeps one process-wide spdlog logger that writes to standard error and, once opened, to a file.
 * A single mutex guards the logger, its sink list, the prefix and the capture sink, so a line
 * never meets a half-changed setup. The prefix lives in the sinks' pattern rather than in the
 * message, so each change of prefix or file has to set the pattern again.
 */
#include "util/log.hpp"

#include <fcntl.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace qv::log {
namespace {

struct State {
    std::mutex mu;  // guards everything below
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<spdlog::sinks::basic_file_sink_mt> file;
    std::string prefix;
    Sink sink = nullptr;
    void* sinkCtx = nullptr;
};

State& state() {
    // Allocated and never deleted, so destructors of other static objects can still log at exit.
    static State* s = [] {
        auto* st = new State();
        st->logger = std::make_shared<spdlog::logger>("qv", std::make_shared<spdlog::sinks::stderr_sink_mt>());
        st->logger->set_pattern("%Y/%m/%d %H:%M:%S %v");
        st->logger->set_level(spdlog::level::info);
        st->logger->flush_on(spdlog::level::info);
        return st;
    }();
    return *s;
}

// The line format: the prefix (the core's "[core] ") ahead of date and time.
std::string patternFor(const std::string& prefix) {
    std::string escaped;
    for (char c : prefix) {
        // '%' starts a field in an spdlog pattern; doubled, it prints as itself, so a prefix "50%
        // " becomes "50%% ".
        if (c == '%') escaped += "%%";
        else escaped.push_back(c);
    }
    return escaped + "%Y/%m/%d %H:%M:%S %v";
}

}  // namespace

void write(std::string_view message) {
    auto& st = state();
    std::lock_guard lk(st.mu);
    st.logger->info(message);
    if (st.sink) {
        std::string line = st.prefix;
        line.append(message);
        // Runs with the mutex held: a sink that logs in turn would lock it twice and hang.
        st.sink(st.sinkCtx, line);
    }
}

Status openFile(const std::string& path, uint64_t rotateBytes) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (rotateBytes > 0) {
        auto size = fs::file_size(path, ec);
        // A missing file sets ec and skips the move. The rename replaces an earlier ".old", so one
        // old log is kept at most.
        if (!ec && size > rotateBytes) fs::rename(path, path + ".old", ec);
    }
    // Creates the file with its owner-only mode before spdlog opens it by path, since spdlog
    // passes no mode of its own.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return Error("open log " + path + ": " + std::strerror(errno));
    // The log names people's addresses and subjects: a log an older version left 0644 is narrowed.
    (void)::fchmod(fd, 0600);
    ::close(fd);
    auto& st = state();
    std::lock_guard lk(st.mu);
    try {
        // false appends instead of truncating. The new sink is made before the old one is removed,
        // so if this throws, logging goes on as before.
        auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
        // The logger's set_pattern reaches only sinks already attached, so a new one needs the
        // current prefix given to it.
        file->set_pattern(patternFor(st.prefix));
        auto& sinks = st.logger->sinks();
        if (st.file) sinks.erase(std::remove(sinks.begin(), sinks.end(), st.file), sinks.end());
        sinks.insert(sinks.begin(), file);  // the file first, then standard error
        st.file = file;
    } catch (const std::exception& e) {
        return Error(std::string("open log ") + path + ": " + e.what());
    }
    return Status::Ok();
}

void closeFile() {
    auto& st = state();
    std::lock_guard lk(st.mu);
    if (!st.file) return;
    auto& sinks = st.logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), st.file), sinks.end());
    st.file.reset();
}

void setPrefix(std::string prefix) {
    auto& st = state();
    std::lock_guard lk(st.mu);
    st.prefix = std::move(prefix);
    st.logger->set_pattern(patternFor(st.prefix));
}

void setCaptureSink(Sink sink, void* ctx) {
    auto& st = state();
    std::lock_guard lk(st.mu);
    st.sink = sink;
    st.sinkCtx = ctx;
}

}  // namespace qv::log
