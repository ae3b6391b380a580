/*
 * Reads rules from their JSON texts, tests them against the facts of one message and hands the
 * actions of those that match to the executor. RunFiltersOnInbox builds the facts from stored mail
 * and calls ApplyFilters, which loads the rules and passes them to ApplyFilterRules. Matching
 * touches no store: matchesFilter groups the conditions, matchCondition picks the text to test and
 * matchOperator compares it. The facts are not rebuilt between rules, so what one rule's actions
 * change is not seen by the conditions of the next.
 */
#include "mail/filters/filters.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <utility>

#include "mail/filters/filters_internal.hpp"
#include "sql/pool.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/filter_rules.hpp"
#include "store/mail/messages.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::mail::filters {

namespace {

using ojson = nlohmann::ordered_json;

// Our documents are a list of flat objects; anything nested deeper is not a rule and is refused
// before the parser sees it.
constexpr int kFilterMaxDepth = 8;

// Counts open brackets in one pass without recursion. Brackets inside strings are text and do not
// count: [{"value": "[[["}] has depth 2. It judges depth only; whether the document is well formed
// is left to the parser.
bool filtersDepthWithin(std::string_view s, int limit) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (inString) {
            // Skips the escaped character, so that \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') --depth;
    }
    return true;
}

// A list of objects (null elements read as empty objects); null reads as an empty list.
Result<std::vector<ojson>> filtersReadList(std::string_view text) {
    if (!filtersDepthWithin(text, kFilterMaxDepth)) return Error("json: nesting too deep");
    // With exceptions turned off, bad input comes back as a discarded value, which must be tested
    // before any other use. An empty text is bad input too, unlike the text null.
    ojson doc = ojson::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) return Error("json: invalid document");
    if (doc.is_null()) return std::vector<ojson>{};
    if (!doc.is_array()) return Error(std::string("json: cannot read ") + doc.type_name() + " as a list");
    std::vector<ojson> out;
    out.reserve(doc.size());
    for (auto& el : doc) {
        if (el.is_null()) {
            out.emplace_back(ojson::object());
            continue;
        }
        if (!el.is_object()) return Error(std::string("json: cannot read ") + el.type_name() + " as an object");
        out.push_back(std::move(el));
    }
    return out;
}

// The text of the member whose key equals `key` ignoring case; the last such member wins.
Result<std::string> filtersMember(const ojson& obj, std::string_view key) {
    std::string value;
    // The ordered JSON type keeps members in document order, which is what makes "last" meaningful
    // here. A null member resets the value: {"Value": "x", "value": null} reads as "". Each
    // matching member must be text or null, even one that a later member would replace.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (!text::equalFoldASCII(it.key(), key)) continue;
        if (it.value().is_null()) {
            value.clear();
            continue;
        }
        if (!it.value().is_string())
            return Error("json: cannot read " + std::string(it.value().type_name()) + " as text for key " +
                         std::string(key));
        value = it.value().get<std::string>();
    }
    return value;
}

// Gives no error: an unreadable text or a single bad element yields an empty list, never a partial
// one. A null element counts as bad here, unlike in filtersReadList, while an object without an
// address adds an empty string.
std::vector<std::string> filtersAddressesOf(std::string_view toJSON) {
    std::vector<std::string> out;
    if (toJSON.empty() || !filtersDepthWithin(toJSON, kFilterMaxDepth)) return out;
    ojson doc = ojson::parse(toJSON.begin(), toJSON.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return out;
    for (const auto& el : doc) {
        if (!el.is_object()) return {};
        auto a = filtersMember(el, "address");
        if (!a) return {};
        out.push_back(std::move(*a));
    }
    return out;
}

std::string filtersLower(std::string_view s) { return text::toLower(s); }

}  // namespace

// Checks the shape only. Unknown fields and operators pass through and make the condition false
// when it is matched.
Result<std::vector<FilterCondition>> parseConditions(std::string_view json) {
    auto list = filtersReadList(json);
    if (!list) return list.error();
    std::vector<FilterCondition> out;
    for (const auto& obj : *list) {
        FilterCondition c;
        auto f = filtersMember(obj, "field");
        if (!f) return f.error();
        auto o = filtersMember(obj, "operator");
        if (!o) return o.error();
        auto v = filtersMember(obj, "value");
        if (!v) return v.error();
        c.Field = std::move(*f);
        c.Operator = std::move(*o);
        c.Value = std::move(*v);
        out.push_back(std::move(c));
    }
    return out;
}

// Reads the whole list before anything runs, so an unreadable entry at the end keeps the earlier
// actions from running as well.
Result<std::vector<FilterAction>> parseActions(std::string_view json) {
    auto list = filtersReadList(json);
    if (!list) return list.error();
    std::vector<FilterAction> out;
    for (const auto& obj : *list) {
        FilterAction a;
        auto t = filtersMember(obj, "type");
        if (!t) return t.error();
        auto v = filtersMember(obj, "value");
        if (!v) return v.error();
        a.Type = std::move(*t);
        a.Value = std::move(*v);
        out.push_back(std::move(a));
    }
    return out;
}

// An empty v holds for "contains", "starts_with" and "ends_with", since every text contains the
// empty one. "not_contains" refuses it explicitly, and an unknown operator never holds.
bool matchOperator(std::string_view op, std::string_view f, std::string_view v) {
    if (op == "equals") return f == v;
    if (op == "contains") return f.find(v) != std::string_view::npos;
    if (op == "not_contains") return !v.empty() && f.find(v) == std::string_view::npos;
    if (op == "starts_with") return f.starts_with(v);
    if (op == "ends_with") return f.ends_with(v);
    return false;
}

// Lower-cases both sides, as matchOperator compares bytes. Field itself is compared exactly, and
// an unknown field is false whatever the operator.
bool matchCondition(const FilterCondition& c, const FilterMessage& msg) {
    const std::string v = filtersLower(c.Value);
    std::string fact;
    if (c.Field == "to") {
        std::vector<std::string> lowered;
        lowered.reserve(msg.To.size());
        for (const auto& a : msg.To) lowered.push_back(filtersLower(a));
        // All recipients form one text, so "equals" must match the entire list and "starts_with"
        // looks at the first recipient only.
        fact = text::join(lowered, ", ");
    } else if (c.Field == "from") {
        // With a sender name the text is "name <address>", so "equals" on the bare address holds
        // only for mail without a name.
        fact = msg.FromName.empty() ? filtersLower(msg.FromAddress)
                                    : filtersLower(msg.FromName) + " <" + filtersLower(msg.FromAddress) + ">";
    } else if (c.Field == "subject") {
        fact = filtersLower(msg.Subject);
    } else if (c.Field == "body") {
        fact = filtersLower(msg.BodyText.empty() ? msg.BodyHTML : msg.BodyText);
    } else if (c.Field == "has_attachment") {
        // Only "equals" compares; the page offers the others, and they hold for every message.
        if (c.Operator != "equals") return true;
        // Any value other than "true" asks for mail without attachments.
        return (v == "true") == msg.HasAttachments;
    } else {
        return false;
    }
    return matchOperator(c.Operator, fact, v);
}

bool matchesFilter(const std::vector<FilterCondition>& conditions, const FilterMessage& msg) {
    // A rule without conditions would act on all mail; it matches nothing instead.
    if (conditions.empty()) return false;
    // Distinct fields in order of first appearance; the views point into conditions, which
    // outlives them.
    std::vector<std::string_view> fields;
    for (const auto& c : conditions)
        if (std::find(fields.begin(), fields.end(), c.Field) == fields.end()) fields.push_back(c.Field);
    // Two "from" conditions and one "subject" condition need either sender and also the subject.
    // One group without a hit settles the answer.
    for (std::string_view field : fields) {
        bool held = false;
        for (const auto& c : conditions) {
            if (c.Field != field) continue;
            if (matchCondition(c, msg)) {
                held = true;
                break;
            }
        }
        if (!held) return false;
    }
    return true;
}

// For "Q&A" the sum is 81 + 38 + 65 = 184, and 184 mod 15 = 4 picks "#84cc16". Reordering or
// resizing the palette changes the colours picked for later labels.
std::string_view pickColor(std::string_view name) {
    uint64_t sum = 0;
    for (size_t i = 0; i < name.size();) {
        const size_t n = text::utf8SequenceLength(name, i);
        if (n == 0) {
            sum += 0xFFFD;
            ++i;
            continue;
        }
        // Unsigned bytes keep values above 0x7F from turning negative. The masks drop the length
        // bits: C3 A9 gives (3 << 6) | 0x29 = 233.
        const auto* p = reinterpret_cast<const unsigned char*>(name.data() + i);
        uint32_t cp = 0;
        if (n == 1) cp = p[0];
        else if (n == 2) cp = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
        else if (n == 3) cp = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        else cp = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
        sum += cp;
        i += n;
    }
    return kLabelPalette[sum % std::size(kLabelPalette)];
}

FilterMessage filterMessageFromStored(const StoredFacts& m) {
    FilterMessage f;
    f.FromAddress = m.FromAddress;
    f.FromName = m.FromName;
    f.To = filtersAddressesOf(m.ToJSON);
    f.Subject = m.Subject;
    f.BodyText = m.BodyText;
    f.BodyHTML = m.BodyHTML;
    f.HasAttachments = m.HasAttachments;
    return f;
}

void ApplyFilterRules(sql::Pool& db, std::string_view email, int64_t messageID, const FilterMessage& msg,
                      std::span<const store::Filter> rules) {
    for (const auto& rule : rules) {
        if (!rule.IsActive) continue;
        auto conditions = parseConditions(rule.Conditions);
        if (!conditions) {
            log::printf("[filters] {}: failed to parse conditions for filter {}: {}", email, rule.ID,
                        conditions.error().message);
            continue;
        }
        if (conditions->empty()) {
            log::printf("[filters] {}: filter {} has no conditions, skipped", email, rule.ID);
            continue;
        }
        // Actions are parsed only after a match, so an unreadable action list is logged only for
        // messages the rule applies to.
        if (!matchesFilter(*conditions, msg)) continue;
        auto actions = parseActions(rule.Actions);
        if (!actions) {
            log::printf("[filters] {}: failed to parse actions for filter {}: {}", email, rule.ID,
                        actions.error().message);
            continue;
        }
        detail::executeFilterActions(db, email, messageID, *actions);
    }
}

Status ApplyFilters(sql::Pool& db, std::string_view email, int64_t messageID, const FilterMessage& msg) {
    auto rules = store::GetFilters(db, email);
    if (!rules) return rules.error().wrap("load filters");
    ApplyFilterRules(db, email, messageID, msg, *rules);
    return Status::Ok();
}

Result<InboxRun> RunFiltersOnInbox(sql::Pool& db, std::string_view email) {
    // The IDs are collected before any action runs, so rules that take mail out of the inbox do
    // not disturb the loop.
    auto ids = store::GetAllMessageIDsByLabel(db, email, "inbox");
    if (!ids) return ids.error().wrap("get inbox message ids");
    InboxRun run;
    // Set from the list, so messages that fail to load still count: with 10 IDs and one missing,
    // Processed is 10 and Matched at most 9.
    run.Processed = static_cast<int64_t>(ids->size());
    for (int64_t id : *ids) {
        auto m = store::GetMessage(db, email, id);
        if (!m || !m->has_value()) {
            log::printf("[filters] {}: error loading message {} for filter run: {}", email, id,
                        m ? std::string("message not found") : m.error().message);
            continue;
        }
        const store::Message& sm = **m;
        const FilterMessage fm = filterMessageFromStored({.FromAddress = sm.FromAddress,
                                                          .FromName = sm.FromName,
                                                          .ToJSON = sm.ToAddress,
                                                          .Subject = sm.Subject,
                                                          .BodyText = sm.BodyText,
                                                          .BodyHTML = sm.BodyHTML,
                                                          .HasAttachments = sm.HasAttachments});
        // Rules are requested again for each message, and a failed load skips that message without
        // ending the run.
        if (Status st = ApplyFilters(db, email, id, fm); !st) {
            log::printf("[filters] {}: error applying filters to message {}: {}", email, id, st.error().message);
            continue;
        }
        ++run.Matched;
    }
    return run;
}

}  // namespace qv::mail::filters
