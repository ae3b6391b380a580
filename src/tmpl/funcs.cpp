/*
 * Builds the table that maps template names to C++ functions. The context's clock is settled
 * first, the context is then frozen in one shared object, and the functions that need it are
 * wrapped in closures holding that object; the others are registered as they are. Nothing but
 * registration happens here, so a null zone or an unset sanitiser hook only matters once a
 * template calls a function that uses it.
 */
#include "tmpl/funcs.hpp"

#include <memory>

#include "tmpl/funcs_impl.hpp"

namespace qv::tmpl {

FuncMap templateFuncs(FuncContext ctx) {
    // Must come before the move below: afterwards the context is const and can no longer be filled
    // in. The zone stays null on purpose, since zoneOf() resolves it on use.
    if (!ctx.clock) ctx.clock = &SystemClock::instance();
    auto c = std::make_shared<const FuncContext>(std::move(ctx));
    // Adapts a function taking the context to the table's one-argument form. Each closure copies
    // the shared pointer, so the context outlives this call and lives as long as some copy of the
    // table does.
    auto with = [c](Result<Value> (*f)(const FuncContext&, Args)) { return [c, f](Args a) { return f(*c, a); }; };

    FuncMap m;
    m.add("isDesktop", 0, 0, [](Args) -> Result<Value> { return Value(true); });
    // Several functions index a[0] or a[1] without a size check, so the minimum counts must cover
    // the highest index read. coalesceDate and dict may start at 0 because their loops accept an
    // empty list.
    m.add("coalesceDate", 0, -1, fn::coalesceDate);
    m.add("formatDate", 1, 1, with(fn::formatDate));
    m.add("formatInviteTime", 3, 3, with(fn::formatInviteTime));
    m.add("iconMapHTML", 1, 1, fn::iconMapHTML);
    m.add("formatDateShort", 1, 1, with(fn::formatDateShort));
    m.add("formatSize", 1, 1, fn::formatSize);
    m.add("truncate", 2, 2, fn::truncate);
    m.add("initials", 1, 1, fn::initials);
    m.add("dec", 1, 1, fn::dec);
    m.add("parseAddrs", 1, 1, fn::parseAddrs);
    m.add("initialsOr", 2, 2, fn::initialsOr);
    m.add("labelColor", 1, 1, fn::labelColor);
    m.add("dict", 0, -1, fn::dict);
    m.add("add", 2, 2, fn::add);
    m.add("sub", 2, 2, fn::sub);
    m.add("urlquery", 1, 1, fn::urlquery);
    m.add("seq", 1, 1, fn::seq);
    m.add("safeHTML", 1, 1, fn::safeHTML);
    m.add("safeHTMLWithCID", 2, 2, with(fn::safeHTMLWithCID));
    m.add("safeHTMLNoImages", 1, 1, with(fn::safeHTMLNoImages));
    m.add("hasParent", 1, 1, fn::hasParent);
    m.add("parentID", 1, 1, fn::parentID);
    m.add("buildLabelTree", 1, 1, fn::buildLabelTree);
    m.add("userLabels", 1, 1, fn::userLabels);
    m.add("systemLabels", 1, 1, fn::systemLabels);
    m.add("jsonLabels", 1, 1, fn::jsonLabels);
    m.add("jsonStr", 1, 1, fn::jsonStr);
    m.add("jsonBool", 1, 1, fn::jsonBool);
    m.add("parentIDOrZero", 1, 1, fn::parentIDOrZero);
    m.add("darkModeClass", 1, 1, fn::darkModeClass);
    m.add("jsonEncode", 1, 1, fn::jsonEncode);
    m.add("eventTimeStr", 1, 1, fn::eventTimeStr);
    m.add("eventDateStr", 1, 1, fn::eventDateStr);
    m.add("formatTimeRange", 3, 3, fn::formatTimeRange);
    m.add("monthName", 1, 1, fn::monthName);
    m.add("dayNum", 1, 1, fn::dayNum);
    m.add("isToday", 1, 1, with(fn::isToday));
    m.add("weekdayShort", 1, 1, fn::weekdayShort);
    m.add("prevMonth", 2, 2, fn::prevMonth);
    m.add("nextMonth", 2, 2, fn::nextMonth);
    m.add("monthNum", 1, 1, fn::monthNum);
    m.add("weekRange", 1, 1, fn::weekRange);
    m.add("dayStr", 1, 1, fn::dayStr);
    m.add("dateOnly", 1, 1, fn::dateOnly);
    m.add("spamScoreVal", 1, 1, fn::spamScoreVal);
    m.add("spamScoreGE", 2, 2, fn::spamScoreGE);
    m.add("spamScoreLT", 2, 2, fn::spamScoreLT);
    return m;
}

}  // namespace qv::tmpl
