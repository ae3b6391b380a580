// The functions of templateFuncs (internal to the function library), one per table entry,
// in the table's argument order. Those that read the clock, the zone or the sanitiser get
// the resolved FuncContext.
#pragma once

#include "tmpl/funcmap.hpp"
#include "tmpl/funcs.hpp"

namespace qv::tmpl::fn {

// Dates and calendar (funcs_time.cpp)
Result<Value> coalesceDate(Args a);
Result<Value> formatDate(const FuncContext& c, Args a);
Result<Value> formatInviteTime(const FuncContext& c, Args a);
Result<Value> formatDateShort(const FuncContext& c, Args a);
Result<Value> eventTimeStr(Args a);
Result<Value> eventDateStr(Args a);
Result<Value> formatTimeRange(Args a);
Result<Value> monthName(Args a);
Result<Value> dayNum(Args a);
Result<Value> isToday(const FuncContext& c, Args a);
Result<Value> weekdayShort(Args a);
Result<Value> prevMonth(Args a);
Result<Value> nextMonth(Args a);
Result<Value> monthNum(Args a);
Result<Value> weekRange(Args a);
Result<Value> dayStr(Args a);
Result<Value> dateOnly(Args a);

// Text and numbers (funcs_text.cpp)
Result<Value> formatSize(Args a);
Result<Value> truncate(Args a);
Result<Value> initials(Args a);
Result<Value> initialsOr(Args a);
Result<Value> dec(Args a);
Result<Value> add(Args a);
Result<Value> sub(Args a);
Result<Value> labelColor(Args a);
Result<Value> dict(Args a);
Result<Value> urlquery(Args a);
Result<Value> seq(Args a);
Result<Value> darkModeClass(Args a);

// Mail, labels, JSON for scripts and spam scores (funcs_mail.cpp)
Result<Value> iconMapHTML(Args a);
Result<Value> parseAddrs(Args a);
Result<Value> safeHTML(Args a);
Result<Value> safeHTMLWithCID(const FuncContext& c, Args a);
Result<Value> safeHTMLNoImages(const FuncContext& c, Args a);
Result<Value> hasParent(Args a);
Result<Value> parentID(Args a);
Result<Value> buildLabelTree(Args a);
Result<Value> userLabels(Args a);
Result<Value> systemLabels(Args a);
Result<Value> jsonLabels(Args a);
Result<Value> jsonStr(Args a);
Result<Value> jsonBool(Args a);
Result<Value> parentIDOrZero(Args a);
Result<Value> jsonEncode(Args a);
Result<Value> spamScoreVal(Args a);
Result<Value> spamScoreGE(Args a);
Result<Value> spamScoreLT(Args a);

}  // namespace qv::tmpl::fn
