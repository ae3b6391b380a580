// The function table every page template is rendered with (templateFuncs). Its functions
// keep no state; the few that need the clock, the display zone or the mail sanitiser take
// them from the FuncContext given when the table is built, so tests can fix them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tmpl/funcmap.hpp"
#include "util/time.hpp"

namespace date {
class time_zone;
}

namespace qv::tmpl {

struct FuncContext {
    // "Now" for formatDateShort and isToday; null: the system clock.
    const Clock* clock = nullptr;
    // The display zone; null: config::DisplayTZ().
    const date::time_zone* zone = nullptr;
    // The mail sanitiser (mail policy) behind safeHTMLWithCID and safeHTMLNoImages. Without
    // it those two functions fail the render rather than pass mail HTML through unclean.
    std::function<std::string(std::string_view html)> sanitizeMail;
    // The same with remote images held back (any case, quoting or srcset); when set,
    // safeHTMLNoImages uses it instead of renaming quoted sources before sanitizeMail.
    std::function<std::string(std::string_view html)> sanitizeMailNoImages;
    // True when both sanitiser hooks already write the new-window target on every link (the
    // project's mail policies do): their output is then used as it stands, not rewritten again.
    bool sanitizerTargetsLinks = false;
    // Rewrites cid: references of a message's HTML to its stored inline parts; optional.
    std::function<std::string(int64_t messageId, std::string_view html)> rewriteCIDRefs;
};

// The 48 functions: isDesktop coalesceDate formatDate formatInviteTime iconMapHTML
// formatDateShort formatSize truncate initials dec parseAddrs initialsOr labelColor dict add
// sub urlquery seq safeHTML safeHTMLWithCID safeHTMLNoImages hasParent parentID
// buildLabelTree userLabels systemLabels jsonLabels jsonStr jsonBool parentIDOrZero
// darkModeClass jsonEncode eventTimeStr eventDateStr formatTimeRange monthName dayNum
// isToday weekdayShort prevMonth nextMonth monthNum weekRange dayStr dateOnly spamScoreVal
// spamScoreGE spamScoreLT.
FuncMap templateFuncs(FuncContext ctx = {});

}  // namespace qv::tmpl
