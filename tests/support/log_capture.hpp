// Captures the process log while it lives, for asserting log lines. One at a time: the log
// has a single capture sink.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace qv::testing {

// Each logged line reaches the captureless lambda, which finds the object through ctx and appends
// a copy under mu_, so other threads may log while a test reads. The searching methods work on a
// snapshot from lines() and hold no lock while they search. The object must stay at one address,
// since the sink keeps a pointer to it until the destructor clears it.
class LogCapture {
public:
    LogCapture() {
        qv::log::setCaptureSink(
            [](void* ctx, std::string_view line) {
                auto* self = static_cast<LogCapture*>(ctx);
                std::lock_guard lk(self->mu_);
                self->lines_.emplace_back(line);
            },
            this);
    }
    ~LogCapture() { qv::log::setCaptureSink(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lk(mu_);
        return lines_;
    }
    void clear() {
        std::lock_guard lk(mu_);
        lines_.clear();
    }
    // Lines that contain `part`.
    std::vector<std::string> matching(std::string_view part) const {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }
    size_t count(std::string_view part) const { return matching(part).size(); }
    // Needs a whole line to be equal: a logged "sent 3" is found by matching("sent") but not by
    // has("sent").
    bool has(std::string_view line) const {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    std::string text() const {
        std::string s;
        for (const auto& l : lines()) s += l + "\n";
        return s;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace qv::testing
