// A reproducible builder environment: a clock that moves one step per reading, fixed random
// bytes and a fixed zone, so that whole message texts can be compared.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <date/tz.h>

#include "mail/outbox/message.hpp"

namespace qv::outboxtest {

// 2026-02-03 13:05:09 UTC; 14:05:09 in Berlin.
inline constexpr int64_t kBaseNanos = 1770123909000000000;

inline mail::outbox::BuildEnv fakeEnv(int64_t start = kBaseNanos, int64_t step = 1,
                                      const char* zone = "Europe/Berlin") {
    auto clock = std::make_shared<std::atomic<int64_t>>(start);
    mail::outbox::BuildEnv env;
    env.nowNanos = [clock, step] { return clock->fetch_add(step); };
    env.random = [](unsigned char* out, size_t n) {
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(0xA0 + i);
    };
    env.zone = date::locate_zone(zone);
    return env;
}

}  // namespace qv::outboxtest
