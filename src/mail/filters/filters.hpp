// The filter engine: per-account rules that pair conditions on a message with actions on it.
//
// Rule language (the JSON texts the filter rule store keeps unchanged):
//   conditions: [{"field": "to"|"from"|"subject"|"body"|"has_attachment",
//                 "operator": "equals"|"contains"|"not_contains"|"starts_with"|"ends_with",
//                 "value": "..."}]
//   actions:    [{"type": "label"|"archive"|"mark_read"|"mark_starred"|"move_to_trash"|"mark_important",
//                 "value": "label name, for label"}]
// Keys match without regard to case, unknown keys are ignored, a missing key reads as "" and
// null as an empty list; anything else (not an array of objects, a non-text value) makes the
// whole list unreadable and the rule is skipped.
// Conditions on one field are joined by OR, groups of different fields by AND. A rule with no
// conditions matches nothing: an empty rule must never apply its actions to all mail.
//
// Runs on the caller's thread against the caller's pool; keeps nothing between
// calls and takes no lock. Log lines begin with "[filters] ".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/mail/filter_rules.hpp"
#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::mail::filters {

// The facts of one message that conditions test, fixed for a whole run.
struct FilterMessage {
    std::string FromAddress;
    std::string FromName;
    std::vector<std::string> To;  // addresses only, names dropped
    std::string Subject;
    std::string BodyText;
    std::string BodyHTML;
    bool HasAttachments = false;
};

struct FilterCondition {
    std::string Field;
    std::string Operator;
    std::string Value;
};

struct FilterAction {
    std::string Type;
    std::string Value;
};

// The 15 colours of labels the "label" action creates.
inline constexpr std::string_view kLabelPalette[15] = {"#ef4444", "#f97316", "#f59e0b", "#eab308", "#84cc16",
                                                       "#22c55e", "#10b981", "#14b8a6", "#06b6d4", "#0ea5e9",
                                                       "#3b82f6", "#6366f1", "#8b5cf6", "#a855f7", "#d946ef"};

// Runs every active rule of the account, in store order, on the message. Each matching rule's
// actions run in list order; a failing action is logged and the next still runs. Fails only
// when the rule list cannot be loaded ("load filters: <cause>").
Status ApplyFilters(sql::Pool& db, std::string_view email, int64_t messageID, const FilterMessage& msg);
// The same with the account's rules already read (GetFilters): many messages, one read.
void ApplyFilterRules(sql::Pool& db, std::string_view email, int64_t messageID, const FilterMessage& msg,
                      std::span<const store::Filter> rules);

struct InboxRun {
    int64_t Processed = 0;  // inbox messages examined
    int64_t Matched = 0;    // messages whose rule run completed without error
};
// Runs the rules over every message carrying the inbox label, built from the stored message.
// Fails only when the inbox cannot be listed ("get inbox message ids: <cause>").
Result<InboxRun> RunFiltersOnInbox(sql::Pool& db, std::string_view email);

// The facts of a stored message for a rule run (To read from its address-list JSON).
struct StoredFacts {
    std::string FromAddress{};
    std::string FromName{};
    std::string ToJSON{};  // the stored address-list JSON
    std::string Subject{};
    std::string BodyText{};
    std::string BodyHTML{};
    bool HasAttachments = false;
};
FilterMessage filterMessageFromStored(const StoredFacts& m);

// Readers of the two JSON texts (see the language above).
Result<std::vector<FilterCondition>> parseConditions(std::string_view json);
Result<std::vector<FilterAction>> parseActions(std::string_view json);

// Pure matching, exposed for tests and for the spam allow-list.
bool matchesFilter(const std::vector<FilterCondition>& conditions, const FilterMessage& msg);
bool matchCondition(const FilterCondition& c, const FilterMessage& msg);
// f and v already lower-cased.
bool matchOperator(std::string_view op, std::string_view f, std::string_view v);

// Palette entry at (sum of the code points of the name, invalid bytes as U+FFFD) mod 15.
std::string_view pickColor(std::string_view name);

}  // namespace qv::mail::filters
