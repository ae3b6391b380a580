#include "config/zone.hpp"

#include <date/tz.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "config/posix_rule.hpp"
#include "config/zone_rules.hpp"
#include "util/text.hpp"

namespace qv::config {

namespace {

using std::chrono::floor;
using std::chrono::microseconds;
using std::chrono::seconds;

date::local_time<microseconds> asLocal(Time wall) { return date::local_time<microseconds>{wall.time_since_epoch()}; }
Time fromSys(date::sys_time<microseconds> t) { return Time{t.time_since_epoch()}; }

// A zone of the system's zone database.
class SystemZone final : public Zone {
public:
    explicit SystemZone(const date::time_zone* z) : z_(z), name_(z->name()) {}
    const std::string& name() const override { return name_; }
    seconds offsetAt(Time t) const override { return z_->get_info(floor<seconds>(t)).offset; }
    std::string abbreviationAt(Time t) const override { return z_->get_info(floor<seconds>(t)).abbrev; }
    Time fromLocal(Time wall) const override { return fromSys(z_->to_sys(asLocal(wall), date::choose::earliest)); }

private:
    const date::time_zone* z_;
    std::string name_;
};

// A zone of the built-in copy: its current POSIX rule.
class RuleZone final : public Zone {
public:
    RuleZone(std::string name, std::shared_ptr<const detail::PosixRule> rule)
        : name_(std::move(name)), rule_(std::move(rule)) {}
    const std::string& name() const override { return name_; }
    seconds offsetAt(Time t) const override { return seconds{detail::posixOffset(*rule_, unixOf(t))}; }
    std::string abbreviationAt(Time t) const override { return detail::posixAbbreviation(*rule_, unixOf(t)); }
    Time fromLocal(Time wall) const override {
        const Time whole = floor<seconds>(wall);
        return Time{seconds{detail::posixFromLocal(*rule_, unixOf(whole))}} + (wall - whole);
    }

private:
    static int64_t unixOf(Time t) { return floor<seconds>(t).time_since_epoch().count(); }
    std::string name_;
    std::shared_ptr<const detail::PosixRule> rule_;
};

class Zones {
public:
    static Zones& instance() {
        static Zones z;
        return z;
    }

    const Zone* locate(std::string_view name) {
        if (name.empty()) return nullptr;
        std::lock_guard lk(mu_);
        std::string key(name);
        if (auto it = system_.find(key); it != system_.end()) return it->second.get();
        // Asked before and not in the zone files: the copy's answer stands.
        if (auto it = builtIn_.find(key); it != builtIn_.end()) return it->second.get();
        if (const date::time_zone* z = systemZone(key)) {
            auto& slot = system_[key];
            slot = std::make_unique<SystemZone>(z);
            return slot.get();
        }
        return builtInLocked(key);
    }

    const Zone* builtIn(std::string_view name) {
        std::lock_guard lk(mu_);
        return builtInLocked(std::string(name));
    }

private:
    static const date::time_zone* systemZone(const std::string& name) {
        try {
            return date::locate_zone(name);
        } catch (const std::exception&) {
            return nullptr;  // unknown here, or no zone files at all
        }
    }

    const Zone* builtInLocked(const std::string& name) {
        if (auto it = builtIn_.find(name); it != builtIn_.end()) return it->second.get();
        const auto* end = detail::kZoneRules + detail::kZoneRuleCount;
        const auto* row = std::lower_bound(
            detail::kZoneRules, end, name,
            [](const detail::ZoneRule& r, const std::string& n) { return std::string_view(r.name) < n; });
        std::unique_ptr<Zone> zone;
        if (row != end && name == row->name) {
            // A rule form the reader does not take leaves the zone out of the copy.
            if (auto rule = detail::readPosixRule(row->rule)) zone = std::make_unique<RuleZone>(name, std::move(rule));
        }
        auto& slot = builtIn_[name];
        slot = std::move(zone);
        return slot.get();
    }

    std::mutex mu_;  // guards both maps
    std::map<std::string, std::unique_ptr<Zone>, std::less<>> system_;
    std::map<std::string, std::unique_ptr<Zone>, std::less<>> builtIn_;
};

// The system's own zone name when the zone files cannot say: TZ, /etc/timezone, or the
// target of /etc/localtime below a "zoneinfo/" folder.
std::optional<std::string> localZoneName() {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        std::string_view v(tz);
        if (v.front() == ':') v.remove_prefix(1);
        if (!v.empty() && v.front() != '/') return std::string(v);
    }
    if (std::ifstream f("/etc/timezone"); f) {
        std::string line;
        if (std::getline(f, line)) {
            line = text::trimSpace(line);
            if (!line.empty()) return line;
        }
    }
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/etc/localtime", ec).string();
    if (!ec) {
        constexpr std::string_view kMark = "zoneinfo/";
        if (auto at = target.find(kMark); at != std::string::npos) return target.substr(at + kMark.size());
    }
    return std::nullopt;
}

// A zone found at its first use: finding the system's zone reads the whole zone database
// (a few thousand files), which a start that shows no time should not wait for.
class DeferredZone final : public Zone {
public:
    using Resolve = const Zone& (*)();
    explicit DeferredZone(Resolve resolve) : resolve_(resolve) {}
    const std::string& name() const override { return zone().name(); }
    seconds offsetAt(Time t) const override { return zone().offsetAt(t); }
    std::string abbreviationAt(Time t) const override { return zone().abbreviationAt(t); }
    Time fromLocal(Time wall) const override { return zone().fromLocal(wall); }

private:
    const Zone& zone() const {
        std::call_once(once_, [this] { zone_ = &resolve_(); });
        return *zone_;
    }
    Resolve resolve_;
    mutable std::once_flag once_;
    mutable const Zone* zone_ = nullptr;
};

const Zone& resolveLocalZone() {
    try {
        if (const date::time_zone* z = date::current_zone()) {
            if (const Zone* found = LocateZone(z->name())) return *found;
        }
    } catch (const std::exception&) {
        // no zone files: the copy, by the system's zone name
    }
    if (auto name = localZoneName()) {
        if (const Zone* found = LocateZone(*name)) return *found;
    }
    return UTCZone();
}

}  // namespace

const Zone* LocateZone(std::string_view name) { return Zones::instance().locate(name); }

const Zone* BuiltInZone(std::string_view name) { return Zones::instance().builtIn(name); }

const Zone& UTCZone() {
    // The copy always carries UTC, so this never fails.
    static const Zone* utc = [] {
        const Zone* z = LocateZone("UTC");
        return z ? z : BuiltInZone("UTC");
    }();
    return *utc;
}

const Zone& LocalZone() {
    static const DeferredZone local(resolveLocalZone);
    return local;
}

const Zone& resolveDisplayZone(const EnvLookup& env) {
    auto name = env("DISPLAY_TZ");
    if (name && !name->empty()) {
        if (const Zone* z = LocateZone(*name)) return *z;
    }
    return LocalZone();
}

const Zone& DisplayZone() {
    static const Zone& zone = resolveDisplayZone(processEnv());
    return zone;
}

}  // namespace qv::config
