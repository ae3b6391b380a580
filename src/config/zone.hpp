// Time zones looked up by name: the system's zone files, else the copy carried in the
// executable. The copy holds each zone's current rule (its POSIX rule string), so it gives
// today's offsets and transitions but not a zone's past rule changes.
//
// Zones are made once and live for the process; every function is thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "config/env.hpp"
#include "util/time.hpp"

namespace qv::config {

class Zone {
public:
    virtual ~Zone() = default;
    virtual const std::string& name() const = 0;
    // The offset from UTC in effect at t.
    virtual std::chrono::seconds offsetAt(Time t) const = 0;
    // The zone's abbreviation in effect at t ("CET", "+0330").
    virtual std::string abbreviationAt(Time t) const = 0;
    // The instant of a wall-clock reading, given as the Time whose UTC fields are that reading:
    // the earlier instant of a repeated hour, and for a reading inside a skipped hour the
    // instant where the gap begins.
    virtual Time fromLocal(Time wall) const = 0;
    // The wall-clock reading at t, as the Time whose UTC fields are that reading.
    Time toLocal(Time t) const { return t + offsetAt(t); }
};

// The zone of that name from the system's zone files, else from the built-in copy; nullptr
// when neither knows it.
const Zone* LocateZone(std::string_view name);
// The built-in copy's zone alone (nullptr when it has none of that name or its rule does not
// read); for comparing the copy with the system's files.
const Zone* BuiltInZone(std::string_view name);
const Zone& UTCZone();
// The server's local zone: the system's setting (TZ, /etc/localtime), else UTC; looked up at
// its first use.
const Zone& LocalZone();
// The zone named by DISPLAY_TZ when one of that name exists, else LocalZone(); resolved once
// per process. Never fails.
const Zone& DisplayZone();
// The resolution itself, for tests.
const Zone& resolveDisplayZone(const EnvLookup& env);

}  // namespace qv::config
