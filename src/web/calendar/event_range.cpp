#include "web/calendar/event_range.hpp"

#include "util/text.hpp"

namespace qv::web {

std::optional<calendar::Range> eventRange(const http::Request& r, Time now, const config::Zone& localZone) {
    const http::QueryValues& q = r.query();
    if (!q.get("start").empty() && !q.get("end").empty()) {
        auto from = calendar::ParseRangeBound(q.get("start"));
        auto to = calendar::ParseRangeBound(q.get("end"));
        if (!from || !to) return std::nullopt;
        return calendar::Range{*from, *to};
    }
    if (q.has("year") && q.has("month")) {
        // Text that is not a number counts as 0.
        return calendar::MonthRange(text::parseInt64(q.get("year")).value_or(0),
                                    text::parseInt64(q.get("month")).value_or(0));
    }
    return calendar::CurrentMonthRange(now, localZone);
}

}  // namespace qv::web
