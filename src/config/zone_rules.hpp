// The built-in zone table (generated at build time from the system zone files by
// cmake/gen_zone_rules.py): each zone name with the POSIX rule that closes its zone file.
// Sorted by name; read-only.
#pragma once

#include <cstddef>

namespace qv::config::detail {

struct ZoneRule {
    const char* name;
    const char* rule;
};

extern const ZoneRule kZoneRules[];
extern const size_t kZoneRuleCount;

}  // namespace qv::config::detail
