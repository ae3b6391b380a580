// Zones by name: the system's zone files, and the built-in copy that stands in where none are
// installed. The copy must agree with the files on today's rules.
#include <date/tz.h>
#include <gtest/gtest.h>

#include "config/zone.hpp"
#include "config/zone_rules.hpp"
#include "util/time.hpp"

namespace qv::config::config_zone_test {
namespace {

Time at(const char* rfc3339) { return *parseRFC3339(rfc3339); }

TEST(Zone, UnknownNamesAreAbsentAndUTCAlwaysExists) {
    EXPECT_EQ(LocateZone("Mars/Olympus"), nullptr);
    EXPECT_EQ(LocateZone(""), nullptr);
    EXPECT_EQ(BuiltInZone("Mars/Olympus"), nullptr);
    EXPECT_EQ(UTCZone().offsetAt(at("2026-07-01T00:00:00Z")).count(), 0);
    ASSERT_NE(BuiltInZone("UTC"), nullptr);
}

TEST(Zone, BuiltInCopyAgreesWithTheZoneFilesOnCurrentRules) {
    // Instants around this year's and next year's transitions, both hemispheres.
    const char* instants[] = {"2026-01-15T12:00:00Z", "2026-03-29T00:59:59Z", "2026-03-29T01:00:00Z",
                              "2026-07-01T12:00:00Z", "2026-10-25T00:59:59Z", "2026-10-25T01:00:00Z",
                              "2026-11-01T06:00:00Z", "2027-04-04T12:00:00Z"};
    int compared = 0;
    std::vector<std::string> unreadable;
    for (size_t i = 0; i < detail::kZoneRuleCount; ++i) {
        const char* name = detail::kZoneRules[i].name;
        const Zone* builtIn = BuiltInZone(name);
        const Zone* files = LocateZone(name);
        if (!files) continue;  // this machine has no file for it
        if (!builtIn) {
            unreadable.push_back(name);
            continue;
        }
        for (const char* t : instants) {
            EXPECT_EQ(builtIn->offsetAt(at(t)).count(), files->offsetAt(at(t)).count()) << name << " at " << t;
        }
        ++compared;
    }
    EXPECT_GT(compared, 300);
    // Transition times below zero ("M3.5.0/-1", Greenland) are beyond the rule reader; those few
    // zones come from the zone files alone.
    EXPECT_LE(unreadable.size(), 5u);
    for (const auto& n : unreadable) EXPECT_TRUE(n.rfind("America/", 0) == 0) << n;
}

TEST(Zone, WallClockReadingsIncludingTheClockChanges) {
    const Zone* berlin = BuiltInZone("Europe/Berlin");
    const Zone* files = LocateZone("Europe/Berlin");
    ASSERT_NE(berlin, nullptr);
    ASSERT_NE(files, nullptr);
    struct Case {
        const char* wall;  // the reading, written as UTC fields
        const char* utc;
    } cases[] = {
        {"2026-03-05T09:00:00Z", "2026-03-05T08:00:00Z"},
        {"2026-07-05T09:00:00Z", "2026-07-05T07:00:00Z"},
        {"2026-10-25T02:30:00Z", "2026-10-25T00:30:00Z"},  // repeated hour: the earlier instant
        {"2026-03-29T02:30:00Z", "2026-03-29T01:00:00Z"},  // skipped hour: where the gap begins
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatRFC3339(berlin->fromLocal(at(c.wall))), c.utc) << "built-in " << c.wall;
        EXPECT_EQ(formatRFC3339(files->fromLocal(at(c.wall))), c.utc) << "files " << c.wall;
    }
    EXPECT_EQ(berlin->abbreviationAt(at("2026-07-01T00:00:00Z")), "CEST");
    EXPECT_EQ(formatRFC3339(berlin->toLocal(at("2026-01-01T00:00:00Z"))), "2026-01-01T01:00:00Z");
}

TEST(Zone, DisplayZoneFollowsDISPLAY_TZ) {
    EXPECT_EQ(resolveDisplayZone(mapEnv({{"DISPLAY_TZ", "Europe/Berlin"}})).name(), "Europe/Berlin");
    EXPECT_EQ(&resolveDisplayZone(mapEnv({{"DISPLAY_TZ", "Mars/Olympus"}})), &LocalZone());
    EXPECT_EQ(&resolveDisplayZone(mapEnv({})), &LocalZone());
}

// Looked up at its first use, the local zone then answers as the system's own zone.
TEST(Zone, LocalZoneAnswersAsTheSystemZone) {
    const Zone& local = LocalZone();
    EXPECT_EQ(&LocalZone(), &local);
    EXPECT_EQ(local.name(), date::current_zone()->name());
    const Zone* named = LocateZone(local.name());
    ASSERT_NE(named, nullptr);
    EXPECT_NE(named, &local);
    for (const char* t : {"2026-01-15T12:00:00Z", "2026-07-01T12:00:00Z", "2026-10-25T01:00:00Z"}) {
        EXPECT_EQ(local.offsetAt(at(t)).count(), named->offsetAt(at(t)).count()) << t;
        EXPECT_EQ(local.abbreviationAt(at(t)), named->abbreviationAt(at(t))) << t;
        EXPECT_EQ(local.fromLocal(at(t)), named->fromLocal(at(t))) << t;
    }
}

}  // namespace
}  // namespace qv::config::config_zone_test
