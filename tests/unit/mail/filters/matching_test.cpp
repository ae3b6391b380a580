/*
 * Checks how filter conditions match messages built in memory, and how conditions, actions and
 * recipient lists are read from JSON text. One fixed message drives a table of single conditions;
 * later tests join conditions into rules, where alternatives on one field are ORed and different
 * fields are ANDed. The parser tests separate input accepted with empty fields from input refused
 * as a whole.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/filters/filters.hpp"

namespace filters_matching_test {

using namespace qv::mail::filters;

// Mixed case in the addresses and subject proves that the message side is folded too. Both bodies
// are filled so that a match on the HTML text would show the wrong one being used.
FilterMessage sample() {
    FilterMessage m;
    m.FromAddress = "Deals@Shop.example";
    m.FromName = "Big Shop";
    m.To = {"Me@Example.org", "team@example.org"};
    m.Subject = "Re: Your Invoice";
    m.BodyText = "Thanks for your order";
    m.BodyHTML = "<p>ignored while text exists</p>";
    m.HasAttachments = true;
    return m;
}

// Every field and operator the filter page offers, with a value that holds and one that fails.
struct ConditionCase {
    const char* field;
    const char* op;
    const char* value;
    bool holds;
};

TEST(FilterConditions, EveryFieldAndOperatorOfThePage) {
    const std::vector<ConditionCase> cases = {
        // from: "name <address>" when there is a display name, all lower-cased
        {"from", "equals", "big shop <deals@shop.example>", true},
        {"from", "equals", "deals@shop.example", false},
        {"from", "contains", "SHOP.EXAMPLE", true},
        {"from", "contains", "news", false},
        {"from", "not_contains", "news", true},
        {"from", "not_contains", "shop", false},
        {"from", "starts_with", "big", true},
        {"from", "starts_with", "deals", false},
        {"from", "ends_with", ".example>", true},
        {"from", "ends_with", ".example", false},
        // to: the addresses joined with ", "
        {"to", "equals", "me@example.org, team@example.org", true},
        {"to", "equals", "me@example.org", false},
        {"to", "contains", "team@", true},
        {"to", "contains", "boss@", false},
        {"to", "not_contains", "boss@", true},
        {"to", "not_contains", "me@", false},
        {"to", "starts_with", "me@", true},
        {"to", "starts_with", "team@", false},
        {"to", "ends_with", "team@example.org", true},
        {"to", "ends_with", "me@example.org", false},
        // subject
        {"subject", "equals", "re: your invoice", true},
        {"subject", "equals", "invoice", false},
        {"subject", "contains", "Invoice", true},
        {"subject", "contains", "receipt", false},
        {"subject", "not_contains", "receipt", true},
        {"subject", "not_contains", "your", false},
        {"subject", "starts_with", "RE:", true},
        {"subject", "starts_with", "fwd:", false},
        {"subject", "ends_with", "INVOICE", true},
        {"subject", "ends_with", "re:", false},
        // body: the text body when there is one
        {"body", "equals", "thanks for your order", true},
        {"body", "equals", "thanks", false},
        {"body", "contains", "order", true},
        {"body", "contains", "ignored", false},
        {"body", "not_contains", "ignored", true},
        {"body", "not_contains", "order", false},
        {"body", "starts_with", "thanks", true},
        {"body", "starts_with", "order", false},
        {"body", "ends_with", "order", true},
        {"body", "ends_with", "thanks", false},
        // has_attachment: only equals compares; the others hold whatever the value
        {"has_attachment", "equals", "true", true},
        {"has_attachment", "equals", "TRUE", true},
        {"has_attachment", "equals", "false", false},
        {"has_attachment", "contains", "false", true},
        {"has_attachment", "not_contains", "true", true},
        {"has_attachment", "starts_with", "", true},
        {"has_attachment", "ends_with", "x", true},
        // edge values
        {"subject", "contains", "", true},
        {"subject", "not_contains", "", false},
        {"subject", "matches", "invoice", false},
        {"Subject", "contains", "invoice", false},
        {"cc", "contains", "", false},
    };
    const FilterMessage m = sample();
    for (const auto& c : cases) {
        // The row is printed with a failure because one loop runs the whole table, and EXPECT lets
        // the remaining rows run.
        EXPECT_EQ(matchCondition({c.field, c.op, c.value}, m), c.holds) << c.field << " " << c.op << " " << c.value;
    }
}

TEST(FilterConditions, BodyFallsBackToHTMLAndSenderWithoutNameIsTheAddress) {
    FilterMessage m;
    m.FromAddress = "Alice@Example.org";
    m.BodyHTML = "<B>Hello</B>";
    EXPECT_TRUE(matchCondition({"from", "equals", "alice@example.org"}, m));
    EXPECT_TRUE(matchCondition({"body", "contains", "<b>hello"}, m));
    EXPECT_TRUE(matchCondition({"has_attachment", "equals", "false"}, m));
    // An empty value acts like false here: it holds for a message whose attachment flag was left
    // at its default.
    EXPECT_TRUE(matchCondition({"has_attachment", "equals", ""}, m));
    EXPECT_FALSE(matchCondition({"has_attachment", "equals", "true"}, m));
    // Unicode lower case on both sides.
    m.Subject = "ÜBER Angebot";
    EXPECT_TRUE(matchCondition({"subject", "starts_with", "über"}, m));
}

TEST(FilterMatching, SameFieldIsOrDifferentFieldsAreAnd) {
    // The two from conditions are not adjacent, so grouping has to go by field name and not by
    // neighbouring entries.
    const std::vector<FilterCondition> conds = {
        {"from", "contains", "news"}, {"subject", "contains", "invoice"}, {"from", "contains", "shop"}};
    FilterMessage m;
    m.FromAddress = "orders@shop.example";
    m.Subject = "Your Invoice";
    // The address lacks news but has shop, which is enough for the from group; the subject group
    // holds through case folding.
    EXPECT_TRUE(matchesFilter(conds, m));
    m.FromAddress = "someone@else.example";
    EXPECT_FALSE(matchesFilter(conds, m));
    m.FromAddress = "news@paper.example";
    m.Subject = "Weekly digest";
    // The from group now holds through news and the subject group fails, the reverse of the step
    // before.
    EXPECT_FALSE(matchesFilter(conds, m));
    // An unknown operator fails only its own alternative.
    const std::vector<FilterCondition> withUnknown = {{"from", "regex", ".*"}, {"from", "contains", "paper"}};
    EXPECT_TRUE(matchesFilter(withUnknown, m));
}

// An AND over no groups would be true by plain logic, so the empty rule needs its own answer or it
// would apply to any message.
TEST(FilterMatching, RuleWithoutConditionsMatchesNothing) {
    EXPECT_FALSE(matchesFilter({}, sample()));
    EXPECT_FALSE(matchesFilter({}, FilterMessage{}));
}

TEST(FilterLanguage, ReadsKeysIgnoringCaseAndRefusesWhatIsNotText) {
    // The unknown key extra is skipped, a missing key leaves an empty string, and a null element
    // still takes a place in the list with empty fields, so three entries come back.
    auto c = parseConditions(R"([{"FIELD":"from","Operator":"contains","value":"x","extra":1}, {"field":"to"}, null])");
    ASSERT_TRUE(c.ok()) << c.error().message;
    ASSERT_EQ(c->size(), 3u);
    EXPECT_EQ((*c)[0].Field, "from");
    EXPECT_EQ((*c)[0].Operator, "contains");
    EXPECT_EQ((*c)[0].Value, "x");
    EXPECT_EQ((*c)[1].Operator, "");
    EXPECT_EQ((*c)[2].Field, "");

    // A JSON null is a success with an empty list, unlike the empty string among the refused
    // inputs below.
    auto nullList = parseConditions("null");
    ASSERT_TRUE(nullList.ok());
    EXPECT_TRUE(nullList->empty());

    auto a = parseActions(R"([{"type":"label","value":"Work"},{"Type":"archive"},{"type":"mark_read","value":null}])");
    ASSERT_TRUE(a.ok()) << a.error().message;
    ASSERT_EQ(a->size(), 3u);
    EXPECT_EQ((*a)[0].Value, "Work");
    EXPECT_EQ((*a)[1].Type, "archive");
    EXPECT_EQ((*a)[2].Value, "");

    // One bad entry refuses the whole text, be it a top-level object, a number, boolean, object or
    // array where a string belongs, a bare string as element, or broken JSON.
    for (const char* bad :
         {R"({"field":"from"})", R"([{"field":1}])", R"([{"value":true}])", R"([{"value":{"x":"y"}}])", R"(["from"])",
          "[", "", "not json", R"([{"field":"from","value":["a"]}])"}) {
        EXPECT_FALSE(parseConditions(bad).ok()) << bad;
    }
    EXPECT_FALSE(parseActions(R"([{"type":["label"]}])").ok());
    // A hostile nesting depth is refused without recursing into it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(parseConditions(deep).ok());
}

// The filter label's slug is text::filterLabelSlug (tests/unit/util/util_slug_test.cpp).
TEST(FilterLabels, Colour) {
    // The colour depends on the sum modulo 15: 87 + 111 + 114 + 107 = 419 leaves 14, a lower-case
    // w adds 32 to give 451 and leaves 1, and the empty name sums to 0.
    EXPECT_EQ(pickColor("Work"), "#d946ef");  // code point sum 419
    EXPECT_EQ(pickColor("work"), "#f97316");  // 451
    EXPECT_EQ(pickColor(""), "#ef4444");
    // An invalid byte counts as U+FFFD (65533 % 15 == 13).
    EXPECT_EQ(pickColor("\xff"), "#a855f7");
}

TEST(FilterFacts, StoredToListGivesAddressesOnly) {
    auto f =
        filterMessageFromStored({.ToJSON = R"([{"name":"A","address":"a@x.org"},{"name":"","address":"b@y.org"}])"});
    EXPECT_EQ(f.To, (std::vector<std::string>{"a@x.org", "b@y.org"}));
    // Unreadable or wrongly typed recipient data gives an empty list and not an error, so the
    // caller still gets a message to filter.
    for (const char* none : {"", "[]", "null", "garbage", R"([{"address":5}])"})
        EXPECT_TRUE(filterMessageFromStored({.ToJSON = none}).To.empty()) << none;
}

}  // namespace filters_matching_test
