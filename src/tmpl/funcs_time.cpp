/*
 * Implements the date and calendar functions of the template table. They fall into two groups:
 * those given the context move a time into the display zone before splitting or printing it, while
 * the others print a time in the zone it carries. Times for display pass through toDisplayTime,
 * which turns missing and zero times into "nothing", so the callers can print an empty string. The
 * rest read through argTime and fail on a wrong kind. Days are compared by local year and day of
 * year or by printed date, so the zone chosen decides the answer.
 */
#include <date/tz.h>

#include <optional>

#include "config/config.hpp"
#include "tmpl/datefmt.hpp"
#include "tmpl/funcs_impl.hpp"

namespace qv::tmpl::fn {

namespace {

// The display-zone view of a value that is a time and not the zero time.
std::optional<ZonedTime> toDisplayTime(const Value& v, const date::time_zone* zone) {
    // A value of another kind is treated like a missing time, not as an error. The instant is kept
    // and only its zone is replaced.
    if (v.kind() != Value::Kind::Time || isZero(v.time().t)) return std::nullopt;
    return ZonedTime{v.time().t, zone};
}

// The display zone is looked up at the first time shown, not when the table is built: finding it
// reads the whole zone database.
const date::time_zone* zoneOf(const FuncContext& c) { return c.zone ? c.zone : config::DisplayTZ(); }

Time nowOf(const FuncContext& c) { return c.clock ? c.clock->now() : SystemClock::instance().now(); }

// A function of one time printed with a pattern in the time's own zone.
Result<Value> patternOf(Args a, std::string_view fn, std::string_view pattern) {
    // Uses the time's own zone, so the same instant in two zones can print as two different days.
    auto t = argTime(a, 0, fn);
    if (!t.ok()) return t.error();
    return Value(formatPattern(t.value(), pattern));
}

// year and month moved by delta months, printed "%d-%02d".
Result<Value> shiftMonth(Args a, std::string_view fn, int delta) {
    auto y = argInt(a, 0, fn);
    if (!y.ok()) return y.error();
    auto m = argInt(a, 1, fn);
    if (!m.ok()) return m.error();
    // Counts months from year 0 with January as 0, so moving across a year needs no special case.
    // 2024 and 1 moved by -1 give 24287, which is year 2023 and month 12, printed "2023-12"; 2024
    // and 12 moved by 1 give "2025-01".
    int64_t total = y.value() * 12 + (m.value() - 1) + delta;
    // Integer division rounds toward zero, so negative totals are rounded down by hand. A total of
    // -1 gives year -1 and month 12; plain division would give year 0 and month 0.
    int64_t ny = total >= 0 ? total / 12 : -((-total + 11) / 12);
    int64_t nm = total - ny * 12 + 1;
    char buf[48];
    snprintf(buf, sizeof buf, "%lld-%02lld", static_cast<long long>(ny), static_cast<long long>(nm));
    return Value(std::string(buf));
}

// Written as bytes so that the output is UTF-8 whatever encoding the compiler assumes for the
// source.
constexpr std::string_view kMiddleDot = " \xC2\xB7 ";   // " · "
constexpr std::string_view kEnDash = " \xE2\x80\x93 ";  // " – "

}  // namespace

Result<Value> coalesceDate(Args a) {
    for (const auto& v : a) {
        // The null zone is harmless because only the presence of a result is tested. The original
        // value is returned, still in its own zone; if no argument is a usable time, the result is
        // null.
        if (toDisplayTime(v, nullptr)) return v;
    }
    return Value();
}

Result<Value> formatDate(const FuncContext& c, Args a) {
    auto t = toDisplayTime(a[0], zoneOf(c));
    // A missing date prints as nothing, so a template needs no test around the call.
    if (!t) return Value(std::string());
    return Value(formatPattern(*t, "MMM d, yyyy h:mm a"));
}

Result<Value> formatInviteTime(const FuncContext& c, Args a) {
    auto start = toDisplayTime(a[0], zoneOf(c));
    // Returns before the all-day flag is read, so a flag of the wrong kind is an error only when
    // there is a start.
    if (!start) return Value(std::string());
    auto end = toDisplayTime(a[1], zoneOf(c));
    auto allDay = argBool(a, 2, "formatInviteTime");
    if (!allDay.ok()) return allDay.error();
    LocalParts s = localParts(*start);
    std::string day = formatPattern(s, "EEE, MMM d, yyyy");
    if (allDay.value()) {
        if (end && end->t - start->t >= std::chrono::hours(24)) {
            return Value(day + std::string(kEnDash) + formatPattern(previousDay(localParts(*end)), "EEE, MMM d, yyyy"));
        }
        return Value(day + std::string(kMiddleDot) + "All day");
    }
    std::string startTime = formatPattern(s, "h:mm a");
    // Without a usable end only the start is shown. This is the one form that adds the zone
    // abbreviation; an end equal to the start goes on to the same-day case.
    if (!end || end->t < start->t) {
        return Value(day + std::string(kMiddleDot) + startTime + " (" + s.abbrev + ")");
    }
    LocalParts e = localParts(*end);
    std::string endTime = formatPattern(e, "h:mm a");
    // Both parts are in the display zone, so an event that crosses midnight elsewhere may still be
    // a single day here. The year is needed too, as day 60 exists in every year.
    if (s.year == e.year && s.yearDay == e.yearDay) {
        // Compares the printed text, so times that differ only in seconds show as one time, not as
        // a range from a minute to itself.
        if (startTime == endTime) return Value(day + std::string(kMiddleDot) + startTime);
        return Value(day + std::string(kMiddleDot) + startTime + std::string(kEnDash) + endTime);
    }
    // The form for two different days repeats the weekday on both sides and leaves out the year.
    return Value(formatPattern(s, "EEE, MMM d, h:mm a") + std::string(kEnDash) +
                 formatPattern(e, "EEE, MMM d, h:mm a"));
}

Result<Value> formatDateShort(const FuncContext& c, Args a) {
    auto t = toDisplayTime(a[0], zoneOf(c));
    if (!t) return Value(std::string());
    LocalParts p = localParts(*t);
    // "Now" is put into the same zone as the date, otherwise the day comparison below would be off
    // around midnight.
    LocalParts now = localParts(ZonedTime{nowOf(c), zoneOf(c)});
    // The nearer the date, the shorter its form. With now on 10 May 2025, a time that day shows
    // the clock time alone, 2 January 2025 adds month and day, and a date in 2024 shows the year
    // but no time.
    if (p.year == now.year && p.yearDay == now.yearDay) return Value(formatPattern(p, "h:mm a"));
    if (p.year == now.year) return Value(formatPattern(p, "MMM d, h:mm a"));
    return Value(formatPattern(p, "MMM d, yyyy"));
}

Result<Value> eventTimeStr(Args a) { return patternOf(a, "eventTimeStr", "h:mm a"); }
// The pattern has the shape an HTML datetime-local input expects as its value, without seconds or
// zone.
Result<Value> eventDateStr(Args a) { return patternOf(a, "eventDateStr", "yyyy-MM-ddTHH:mm"); }

Result<Value> formatTimeRange(Args a) {
    auto s = argTime(a, 0, "formatTimeRange");
    if (!s.ok()) return s.error();
    auto e = argTime(a, 1, "formatTimeRange");
    if (!e.ok()) return e.error();
    auto allDay = argBool(a, 2, "formatTimeRange");
    if (!allDay.ok()) return allDay.error();
    // All three arguments are checked before this, so a bad start or end is an error even for an
    // all-day event, whose times are not shown.
    if (allDay.value()) return Value("All day");
    LocalParts sp = localParts(s.value()), ep = localParts(e.value());
    // Each side is in its own zone, so this asks whether the two local dates read the same. The
    // end is not checked against the start; the two print in the order given.
    if (formatPattern(sp, "yyyy-MM-dd") == formatPattern(ep, "yyyy-MM-dd")) {
        return Value(formatPattern(sp, "h:mm a") + " - " + formatPattern(ep, "h:mm a"));
    }
    return Value(formatPattern(sp, "MMM d") + " " + formatPattern(sp, "h:mm a") + " - " + formatPattern(ep, "MMM d") +
                 " " + formatPattern(ep, "h:mm a"));
}

Result<Value> monthName(Args a) { return patternOf(a, "monthName", "MMMM yyyy"); }

Result<Value> dayNum(Args a) {
    auto t = argTime(a, 0, "dayNum");
    if (!t.ok()) return t.error();
    return Value(localParts(t.value()).day);
}

Result<Value> isToday(const FuncContext& c, Args a) {
    auto t = argTime(a, 0, "isToday");
    if (!t.ok()) return t.error();
    // The time's own zone is dropped in favour of the display zone, unlike dayNum, which keeps it.
    // Both can therefore name different days for one instant.
    LocalParts p = localParts(ZonedTime{t.value().t, zoneOf(c)});
    LocalParts now = localParts(ZonedTime{nowOf(c), zoneOf(c)});
    return Value(p.year == now.year && p.yearDay == now.yearDay);
}

Result<Value> weekdayShort(Args a) {
    auto n = argInt(a, 0, "weekdayShort");
    if (!n.ok()) return n.error();
    // Guards the array index below; the valid numbers are 0 to 6.
    if (n.value() < 0 || n.value() > 6) return Error("invalid weekday " + std::to_string(n.value()));
    // This constructor takes the first three characters of the full name.
    return Value(std::string(kWeekdayNames[n.value()], 3));
}

Result<Value> prevMonth(Args a) { return shiftMonth(a, "prevMonth", -1); }
Result<Value> nextMonth(Args a) { return shiftMonth(a, "nextMonth", 1); }

Result<Value> monthNum(Args a) {
    auto m = argInt(a, 0, "monthNum");
    if (!m.ok()) return m.error();
    return Value(m.value());
}

Result<Value> weekRange(Args a) {
    const Value& days = a[0];
    // An empty list must return here, because front() and back() below are undefined on an empty
    // vector.
    if (days.isNull() || (days.kind() == Value::Kind::List && days.items().empty())) return Value(std::string());
    if (days.kind() != Value::Kind::List) {
        return Error(std::string("wrong type for value; expected list of times; got ") + kindName(days.kind()));
    }
    const auto& items = days.items();
    // Wraps the first and last item as argument lists of one, so that argTime can check and
    // convert them. The spans point into the list without copying. Items between them are not
    // looked at and nothing is sorted, so the caller must supply the days in order; a single day
    // serves as both ends.
    Args ends[] = {Args(&items.front(), 1), Args(&items.back(), 1)};
    auto first = argTime(ends[0], 0, "weekRange");
    if (!first.ok()) return first.error();
    auto last = argTime(ends[1], 0, "weekRange");
    if (!last.ok()) return last.error();
    // The year is printed once, taken from the last day, so a week from 29 December 2024 to 4
    // January 2025 shows only 2025.
    return Value(formatPattern(first.value(), "MMM d") + std::string(kEnDash) +
                 formatPattern(last.value(), "MMM d, yyyy"));
}

Result<Value> dayStr(Args a) { return patternOf(a, "dayStr", "EEEE, MMMM d, yyyy"); }
Result<Value> dateOnly(Args a) { return patternOf(a, "dateOnly", "yyyy-MM-dd"); }

}  // namespace qv::tmpl::fn
