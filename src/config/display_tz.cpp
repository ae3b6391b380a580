/*
 * Picks the time zone for display and keeps it for the life of the process. resolveDisplayTZ
 * prefers the zone named in DISPLAY_TZ and falls back to localZone, while DisplayTZ wraps it so
 * that the lookup and its log line happen once.
 */
#include <date/tz.h>

#include <mutex>

#include "config/config.hpp"
#include "config/zone.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::config {

namespace {
// The date library reports missing zone data by throwing, so each step has its own catch: system
// zone, then UTC, then null.
const date::time_zone* localZone() {
    try {
        return date::current_zone();
    } catch (const std::exception&) {}
    try {
        return date::locate_zone("UTC");
    } catch (const std::exception&) {
        return nullptr;  // no zone files: UTC (config/zone.hpp carries the zones themselves)
    }
}
}  // namespace

const date::time_zone* resolveDisplayTZ(const EnvLookup& env) {
    const date::time_zone* zone = localZone();
    auto name = env("DISPLAY_TZ");
    if (!name || name->empty()) return zone;
    try {
        const date::time_zone* loaded = date::locate_zone(*name);
        log::printf("[config] display timezone: {}", *name);
        return loaded;
    } catch (const std::exception& e) {
        // No zone files here, but the built-in copy knows it (config/zone.hpp serves it).
        if (LocateZone(*name)) {
            log::printf("[config] display timezone: {} (built-in zone rules)", *name);
            // The result is still the local zone or null, not the named zone.
            return zone;
        }
        log::printf("[config] DISPLAY_TZ={} invalid ({}) — falling back to server local time", text::quote(*name),
                    e.what());
        return zone;
    }
}

const date::time_zone* DisplayTZ() {
    static std::once_flag once;
    static const date::time_zone* zone = nullptr;
    // Concurrent first callers wait here until zone is set; later changes to DISPLAY_TZ have no
    // effect.
    std::call_once(once, [] { zone = resolveDisplayTZ(processEnv()); });
    return zone;
}

}  // namespace qv::config
