// Store cells as the archive writes them: texts as stored, times as RFC 3339 UTC, flags as 0/1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sql/value.hpp"

namespace qv::admin::archive {

// NULL stays absent; a time cell (a driver may read a time-like text as one) comes back as
// RFC 3339 with whole seconds, so "2026-01-02T03:04:05Z" keeps its stored form.
std::optional<std::string> cellText(const sql::Value& v);
// NULL or an unreadable cell: absent.
std::optional<std::string> cellTime(const sql::Value& v);
int64_t cellInt(const sql::Value& v);

}  // namespace qv::admin::archive
