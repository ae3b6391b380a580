// Time values and their texts. Stored times are UTC; the zero time is 0001-01-01T00:00:00Z.
// Microsecond precision: enough for every store and wide enough for the zero time.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv {

using Time = std::chrono::sys_time<std::chrono::microseconds>;

// 0001-01-01T00:00:00Z, the value of "no time".
Time zeroTime();
bool isZero(Time t);
Time fromSystem(std::chrono::system_clock::time_point tp);
Time unixSeconds(int64_t s);
int64_t toUnixSeconds(Time t);
Time truncateToSeconds(Time t);

// "2006-01-02T15:04:05Z" (whole seconds, UTC).
std::string formatRFC3339(Time t);
// "2006-01-02T15:04:05.999999Z": fraction with trailing zeros dropped, none when whole.
std::string formatRFC3339Nano(Time t);
// RFC 3339 with optional fraction and "Z" or a ±hh:mm offset. Rejects impossible dates
// (30 February) and out-of-range fields.
Result<Time> parseRFC3339(std::string_view s);

// Clock seam for timed behaviour: production uses the system clock, tests a fake one.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Time now() const = 0;
};

class SystemClock final : public Clock {
public:
    Time now() const override;
    static const SystemClock& instance();
    // The same clock as a shared handle (it is never freed), for what keeps its clock.
    static std::shared_ptr<const Clock> shared();
};

class FakeClock final : public Clock {
public:
    explicit FakeClock(Time start) : now_(start) {}
    Time now() const override {
        std::lock_guard lk(mu_);
        return now_;
    }
    void set(Time t) {
        std::lock_guard lk(mu_);
        now_ = t;
    }
    void advance(std::chrono::microseconds d) {
        std::lock_guard lk(mu_);
        now_ += d;
    }

private:
    mutable std::mutex mu_;
    Time now_;
};

}  // namespace qv
