/*
 * Exercises the template engine from text to output: parsing a set, rendering it with data, and
 * the errors of both stages. Most tests are tables of small templates run through two helpers, one
 * wanting output and one wanting an error message. Data is built from values, where records and
 * maps differ in a way many cases depend on: a field missing from a record is an error, a key
 * missing from a map is empty. One test shares a parsed set between threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tmpl/template.hpp"

using qv::tmpl::FuncMap;
using qv::tmpl::Set;
using qv::tmpl::Value;

namespace tmpl_engine_test {
namespace {

// Renders the set's own top-level text; fails the test on any error.
std::string renderText(std::string_view text, const Value& data = {}, const FuncMap& funcs = {}) {
    // The name given to the set is also the name of the text outside any define, which is why
    // rendering "t" below runs it.
    auto set = Set::parse("t", text, funcs);
    if (!set.ok()) {
        // Records the failure without throwing, so the remaining cases of a table still run.
        ADD_FAILURE() << set.error().message;
        return {};
    }
    auto out = set->render("t", data);
    if (!out.ok()) {
        ADD_FAILURE() << out.error().message;
        return {};
    }
    return out.value();
}

// Returns the message of whichever stage failed. Parse errors get a prefix so that a text rejected
// too early can be recognised in the output, and a render that succeeds returns "no error", which
// matches none of the expected texts.
std::string renderError(std::string_view text, const Value& data = {}, const FuncMap& funcs = {}) {
    auto set = Set::parse("t", text, funcs);
    if (!set.ok()) return "parse: " + set.error().message;
    auto out = set->render("t", data);
    return out.ok() ? std::string("no error") : out.error().message;
}

Value message(int64_t id, std::string subject, bool read) {
    return Value::record({{"ID", id}, {"Subject", std::move(subject)}, {"IsRead", read}});
}

}  // namespace

TEST(TemplateLanguage, RendersTheCommonConstructs) {
    struct Case {
        const char* name;
        const char* text;
        Value data;
        const char* want;
    };
    Value msgs = Value::list({message(1, "Hello", true), message(2, "Re: lunch", false)});
    // A record, so asking it for an unknown field would fail. The cases below that use .Missing or
    // .Nothing therefore bring their own map.
    Value data = Value::record({{"User", "ada"}, {"Messages", msgs}, {"Count", 2}, {"Empty", Value::list({})}});
    // Output is HTML-escaped, so nil prints as &lt;nil&gt; in the literals case. A piped value
    // becomes the last argument: "ada" through printf gives "<ada>", whose length is 5. In the
    // and/or case the index past the end would be an error, but it is never evaluated because
    // .Missing is already false. For eq, one match among the later arguments is enough. A bad
    // printf verb is written into the output and does not fail the render.
    const Case cases[] = {
        {"field", "{{.User}}", data, "ada"},
        {"nested field", "{{(index .Messages 1).Subject}}", data, "Re: lunch"},
        {"if else-if else", "{{if eq .Count 1}}one{{else if eq .Count 2}}two{{else}}many{{end}}", data, "two"},
        {"with and else", "{{with .Missing}}yes{{else}}none{{end}}|{{with .User}}{{.}}{{end}}",
         Value::map({{"User", "bo"}}), "none|bo"},
        {"range with index", "{{range $i, $m := .Messages}}{{$i}}:{{$m.ID}};{{end}}", data, "0:1;1:2;"},
        {"range else", "{{range .Empty}}x{{else}}empty{{end}}", data, "empty"},
        {"range over nil", "{{range .Nothing}}x{{else}}nil{{end}}", Value::map({}), "nil"},
        {"range over int", "{{range $i := 3}}{{$i}}{{end}}", data, "012"},
        {"range over map in key order", "{{range $k, $v := .}}{{$k}}={{$v}} {{end}}", Value::map({{"b", 2}, {"a", 1}}),
         "a=1 b=2 "},
        {"break and continue",
         "{{range $i := 6}}{{if eq $i 1}}{{continue}}{{end}}{{if eq $i 4}}{{break}}{{end}}{{$i}}{{end}}", data, "023"},
        {"variables and assignment", "{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", data, "2"},
        {"root inside range", "{{range .Messages}}{{$.User}}{{end}}", data, "adaada"},
        {"pipeline", "{{.User | printf \"<%s>\" | len}}", data, "5"},
        {"parenthesised call", "{{printf \"%d-%s\" (len .Messages) .User}}", data, "2-ada"},
        {"trim markers", "a  {{- \" b \" -}}  c", data, "a b c"},
        {"comment", "a{{/* not printed */}}b{{- /* trimmed */ -}} c", data, "abc"},
        {"literals", "{{print 1 2.5 true nil \"s\" `r\\n` 'x' 0x1F -3}}", data, "1 2.5 true &lt;nil&gt;sr\\n120 31 -3"},
        {"string escapes", "{{\"tab\\tnew\\u00e9\"}}", data, "tab\tnew\xc3\xa9"},
        {"and or short-circuit", "{{and .User .Count}} {{or .Missing \"d\"}} {{and .Missing (index .Empty 9)}}",
         Value::map({{"User", "u"}, {"Count", 3}, {"Empty", Value::list({})}}), "3 d "},
        {"comparisons", "{{lt 1 2}} {{ge 2.5 2}} {{ne \"a\" \"b\"}} {{eq 3 1 2 3}} {{not 0}}", data,
         "true true true true true"},
        {"slice", "{{slice \"abcdef\" 1 3}} {{len (slice .Messages 1)}}", data, "bc 1"},
        {"printf verbs", "{{printf \"%02d|%.1f|%5s|%-3d|%x|%q|%v|%t\" 7 2.25 \"ab\" 4 255 \"q\" .Empty true}}", data,
         "07|2.2|   ab|4  |ff|&#34;q&#34;|[]|true"},
        {"printf bad verb", "{{printf \"%d %s\" \"x\"}}", data, "%!d(string=x) %!s(MISSING)"},
        {"missing map key is empty", "[{{.Nope}}]", Value::map({}), "[]"},
        {"field of absent value", "[{{.Settings.DarkMode}}]", Value::map({}), "[]"},
        {"float default form", "{{print 1000000.0 123456.0 0.5}}", data, "1e+06 123456 0.5"},
    };
    for (const auto& c : cases) {
        // The case name is the only clue to which row failed, as the check itself is shared.
        EXPECT_EQ(renderText(c.text, c.data), c.want) << c.name;
    }
}

TEST(TemplateLanguage, TimeFieldsReadInTheTimesOwnZone) {
    Value t = Value(qv::unixSeconds(1700000000));  // 2023-11-14T22:13:20Z
    // Weekdays count from Sunday as 0, so this Tuesday gives 2.
    EXPECT_EQ(renderText("{{.Year}}-{{.Month}}-{{.Day}} {{.Hour}}:{{.Minute}} w{{.Weekday}} {{.IsZero}}", t),
              "2023-11-14 22:13 w2 false");
    EXPECT_EQ(renderText("{{.}}", t), "2023-11-14 22:13:20 +0000 UTC");
}

TEST(TemplateSets, DefinitionsAreSharedAcrossTextsAndExecutedByName) {
    // The page comes first and uses "row", which only the second text defines, so names are
    // resolved across the whole set and not in reading order. The block supplies a default footer,
    // but the later define replaces it.
    std::string_view texts[] = {
        R"({{define "page"}}<main>{{template "row" .}}{{block "footer" .}}default{{end}}</main>{{end}})",
        R"({{define "row"}}<p>{{.}}</p>{{end}}{{define "footer"}}override{{end}})",
    };
    auto set = Set::parse("all", texts);
    ASSERT_TRUE(set.ok()) << set.error().message;
    EXPECT_TRUE(set->has("row"));
    EXPECT_FALSE(set->has("nope"));
    EXPECT_EQ(set->render("page", Value("hi")).value(), "<main><p>hi</p>override</main>");
    auto missing = set->render("nope", Value());
    ASSERT_FALSE(missing.ok());
    // The message has to quote the name that was asked for, so that a mistyped template can be
    // found.
    EXPECT_NE(missing.error().message.find("\"nope\""), std::string::npos);
}

TEST(TemplateSets, RecursiveTemplateRendersAThreeLevelTree) {
    // Leaves carry an empty child list instead of lacking the field, since a record without
    // Children would be an error in the template's if.
    auto leaf = [](const char* name) { return Value::record({{"Name", name}, {"Children", Value::list({})}}); };
    Value tree = Value::list({Value::record(
        {{"Name", "Work"},
         {"Children",
          Value::list({Value::record({{"Name", "Projects"}, {"Children", Value::list({leaf("Alpha"), leaf("Beta")})}}),
                       leaf("Admin")})}})});
    // The template calls itself with the children as its new dot. An empty list is false, so the
    // if ends the recursion at the leaves and no empty list element is printed for them.
    const char* text =
        R"({{define "tree"}}<ul>{{range .}}<li>{{.Name}}{{if .Children}}{{template "tree" .Children}}{{end}}</li>{{end}}</ul>{{end}})";
    auto set = Set::parse("s", text);
    ASSERT_TRUE(set.ok()) << set.error().message;
    EXPECT_EQ(set->render("tree", tree).value(),
              "<ul><li>Work<ul><li>Projects<ul><li>Alpha</li><li>Beta</li></ul></li><li>Admin</li></ul></li></ul>");
}

TEST(TemplateSets, RunawayRecursionStopsWithAnError) {
    // Nothing in this template ends the recursion, and parsing accepts it. The limit is met during
    // the render, which must return an error rather than exhaust the stack.
    auto set = Set::parse("s", R"({{define "loop"}}x{{template "loop" .}}{{end}})");
    ASSERT_TRUE(set.ok()) << set.error().message;
    auto out = set->render("loop", Value());
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().message.find("maximum template depth"), std::string::npos);
}

TEST(TemplateErrors, FunctionErrorAbortsTheRenderAndIsReported) {
    FuncMap funcs;
    funcs.add("boom", 1, 1, [](qv::tmpl::Args a) -> qv::Result<Value> {
        // Returning an error from a function is what stops the render. With 1 the call gives "ok",
        // with -1 it fails.
        if (a[0].integer() < 0) return qv::Error("negative input");
        return Value("ok");
    });
    auto set = Set::parse("page", "before {{boom 1}}\n{{boom -1}} after", funcs);
    ASSERT_TRUE(set.ok()) << set.error().message;
    std::string out;
    // Uses execute with the caller's own string instead of render, because text written before the
    // failure is part of what is checked.
    auto st = set->execute(out, "page", Value());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "template: page:2: executing \"page\" at <boom>: error calling boom: negative input");
    EXPECT_EQ(out, "before ok\n");  // the caller decides what to do with the partial output
}

TEST(TemplateErrors, ExecutionErrorsNameTheCause) {
    struct Case {
        const char* text;
        Value data;
        const char* contains;
    };
    // Holds one integer field, so .B fails on the record itself and .A.B fails one step later, on
    // the int.
    Value rec = Value::record({{"A", 1}});
    // These texts are well formed, and what is wrong lies in the values or arguments: a list
    // cannot be ordered with lt, a number has no length, a bool cannot be ranged over.
    const Case cases[] = {
        {"{{.B}}", rec, "can't evaluate field B in type record"},
        {"{{.A.B}}", rec, "can't evaluate field B in type int"},
        {"{{index . 5}}", Value::list({Value(1)}), "index out of range: 5"},
        {"{{len 3}}", Value(), "len of type int"},
        {"{{eq 1 \"a\"}}", Value(), "incompatible types for comparison"},
        {"{{lt .A .A}}", Value::record({{"A", Value::list({})}}), "invalid type for comparison"},
        {"{{range .}}{{end}}", Value(true), "range can't iterate over bool"},
        {"{{printf}}", Value(), "wrong number of args for printf: want at least 1 got 0"},
    };
    for (const auto& c : cases) {
        std::string err = renderError(c.text, c.data);
        EXPECT_NE(err.find(c.contains), std::string::npos) << c.text << " -> " << err;
    }
}

TEST(TemplateLanguage, TermsReadWhereTheyLieRenderAsCopiesWould) {
    struct Case {
        const char* name;
        const char* text;
        const char* want;
    };
    // Mixes the kinds on purpose: Tags is a map inside a record, so an unknown tag is empty while
    // an unknown field of Row is an error. None is present but holds nothing, and reading fields
    // through it gives empty text.
    const Value data = Value::record({{"Row", Value::record({{"Subject", "a<b"}, {"Tags", Value::map({{"k", "v"}})}})},
                                      {"None", Value()},
                                      {"Note", "kept"}});
    // Literal text is escaped just like data, so x&y inside the attribute becomes x&amp;y. In the
    // reassigned variable case the dot keeps "kept" while $v itself prints 1.
    const Case cases[] = {
        {"field chain escaped in place", "{{.Row.Subject}}", "a&lt;b"},
        {"map key and absent key", "{{.Row.Tags.k}}|{{.Row.Tags.zz}}|", "v||"},
        {"fields of an absent value", "[{{.None.A.B}}]", "[]"},
        {"if and with on a chain", "{{if .Row.Tags.k}}y{{end}}{{with .Row.Subject}}{{.}}{{end}}", "ya&lt;b"},
        {"literal text in attribute and call", "<a title=\"{{\"x&y\"}}\">{{eq .Note \"kept\"}}</a>",
         "<a title=\"x&amp;y\">true</a>"},
        // The with's dot is the variable's value when the with began, whatever it is set to inside.
        {"with over a variable set anew inside", "{{$v := .Note}}{{with $v}}{{$v = 1}}{{.}}/{{$v}}{{end}}", "kept/1"},
        {"with over an absent value", "{{with .None}}{{else}}none{{end}}", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(renderText(c.text, data), c.want) << c.name;
    // A field a record lacks is still an error when read in place.
    EXPECT_NE(renderError("{{.Row.Missing}}", data).find("can't evaluate field Missing in type record"),
              std::string::npos);
    // The same error must appear when the chain is a condition: the if may not treat a field the
    // record lacks as merely false.
    EXPECT_NE(renderError("{{if .Row.Missing}}x{{end}}", data).find("can't evaluate field Missing"), std::string::npos);
}

TEST(TemplateSets, ASetsLiteralsOutliveEveryRenderAcrossThreads) {
    // Many renders at once copy the same literal texts; each must read them whole.
    auto set = Set::parse("t",
                          "{{define \"row\"}}{{if eq . \"same\"}}{{printf \"%s-%s\" \"lit\" .}}{{end}}{{end}}"
                          "{{range .Rows}}{{template \"row\" .}}{{end}}");
    ASSERT_TRUE(set.ok()) << set.error().message;
    // Each render makes 200 calls to "row", and each call reads the literals "same", "%s-%s" and
    // "lit" again.
    std::vector<Value> rows(200, Value("same"));
    const Value data = Value::record({{"Rows", Value(rows)}});
    std::string want;
    for (size_t i = 0; i < rows.size(); ++i) want += "lit-same";
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    // Eight threads make 50 renders each, 400 in total, from the one set without a lock. A string
    // freed or changed by one render would show up as a mismatch in another.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                auto out = set->render("t", data);
                // Threads only count mismatches, in an atomic, and the single check follows once
                // they have been joined.
                if (!out.ok() || *out != want) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(TemplateErrors, MalformedTextsFailAtParse) {
    struct Case {
        const char* text;
        const char* contains;
    };
    // These faults must be found before there is any data. A variable ends with the block that
    // declared it, so $y is unknown after the if. Two defines of one name clash, unlike a block
    // and a define. The last case has its fault on the third line, so the message must carry t:3:.
    const Case cases[] = {
        {"{{if .A}}x", "unexpected EOF"},
        {"{{end}}", "unexpected {{end}}"},
        {"{{.A", "unclosed action"},
        {"{{nosuch 1}}", "function \"nosuch\" not defined"},
        {"{{$x}}", "undefined variable \"$x\""},
        {"{{if true}}{{$y := 1}}{{end}}{{$y}}", "undefined variable \"$y\""},
        {"{{break}}", "{{break}} outside {{range}}"},
        {"{{template \"missing\"}}", "no such template \"missing\""},
        {"{{define \"a\"}}1{{end}}{{define \"a\"}}2{{end}}", "multiple definition of template \"a\""},
        {"{{\"unterminated}}", "unterminated quoted string"},
        {"{{.A .B}}", "can't give argument to non-function"},
        {"{{/* open", "unclosed comment"},
        {"a\nb\n{{if}}", "t:3:"},
    };
    for (const auto& c : cases) {
        auto set = Set::parse("t", c.text);
        // Must be an ASSERT, because the error read on the next line exists only when parsing
        // failed.
        ASSERT_FALSE(set.ok()) << c.text;
        EXPECT_NE(set.error().message.find(c.contains), std::string::npos) << c.text << " -> " << set.error().message;
    }
}

TEST(TemplateValues, TruthinessFollowsZeroValues) {
    // Zero numbers, false, nil and empty text, lists and maps are false. An empty record is true
    // although an empty map is not, the zero time is true, the text "0" is true, and a list
    // holding one nil is true because only its length counts.
    const std::pair<Value, bool> cases[] = {
        {Value(), false},          {Value(false), false},
        {Value(0), false},         {Value(0.0), false},
        {Value(""), false},        {Value::list({}), false},
        {Value::map({}), false},   {Value::html(""), false},
        {Value(true), true},       {Value(-1), true},
        {Value("0"), true},        {Value::list({Value()}), true},
        {Value::record({}), true}, {Value(qv::zeroTime()), true},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(v.truthy(), want) << v.toString();
}

TEST(TemplateValues, MapsSortKeysAndKeepTheLaterDuplicate) {
    // The key b comes twice and the later 3 wins over 1. Printing follows key order, not the order
    // given here.
    Value m = Value::map({{"b", 1}, {"a", 2}, {"b", 3}});
    EXPECT_EQ(m.toString(), "map[a:2 b:3]");
    // The lookup returns a pointer, null when the key is absent, so it is checked before the next
    // line reads through it.
    ASSERT_NE(m.find("b"), nullptr);
    EXPECT_EQ(m.find("b")->integer(), 3);
    // A record keeps its fields in the order given, Z before A, and prints values without names.
    // An empty optional turns into nil.
    Value r = Value::record({{"Z", 1}, {"A", std::optional<int64_t>{}}});
    EXPECT_EQ(r.toString(), "{1 <nil>}");
}

}  // namespace tmpl_engine_test
