// Times on SQLite: bound as canonical UTC text, read back from texts. Pure functions over one
// pattern compiled once: thread-safe, never fail (an unreadable text is simply no time).
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/value.hpp"

namespace qv::sql::sqlitedb {

using NanoTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "YYYY-MM-DDTHH:MM:SSZ": UTC, fraction dropped (never carried up).
std::string canonicalTimeText(Time t);

// A copy of `args` that owns its texts, with every time replaced by its canonical text; the
// input is not touched. For a query, whose rows are stepped after the call that bound them.
std::vector<Value> normalizeArgs(std::span<const Value> args);

// At least 19 bytes, starting with "dddd-dd-dd[T ]dd:dd:dd".
bool looksLikeTime(std::string_view text);

// The whole text as one of: date T time (Z | ±hh:mm); date blank time; date T time — each with
// an optional fraction ("." or "," and digits). No offset means UTC. Calendar-checked.
std::optional<NanoTime> parseTimeArgNanos(std::string_view text);
std::optional<Time> parseTimeArgText(std::string_view text);
// Only a text value can hold a time.
std::optional<Time> parseTimeArg(const Value& v);

// The forms a column declared DATE, DATETIME or TIMESTAMP is read in: the long form
// "date time[.frac] ±hhmm ZONE", then, after one trailing "Z" is removed, date[ T]time[.frac]±hh:mm,
// date[ T]time[.frac], date[ T]hh:mm, and the date alone.
std::optional<Time> parseDeclaredTime(std::string_view text);

}  // namespace qv::sql::sqlitedb
