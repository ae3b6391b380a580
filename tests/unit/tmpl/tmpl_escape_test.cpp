// Contextual escaping: every context is rendered with hostile values and the result is
// read back with an HTML5 parser, so "inert" means what a browser would see.
#include <gtest/gtest.h>

#include <gumbo.h>

#include <nlohmann/json.hpp>

#include "tmpl/template.hpp"

using qv::tmpl::Set;
using qv::tmpl::Value;

namespace tmpl_escape_test {
namespace {

// What a browser makes of a page: the element structure, and the attribute values and
// raw-text contents after decoding.
struct Page {
    // Each attribute name is followed by a comma, so `<div title=x>` gives "div[title,]". Nesting
    // is not recorded: two pages compare equal when the same tags and attribute names come in the
    // same order.
    std::string structure;  // "tag[attr,attr]" per element, in document order
    // In document order, so the last entry belongs to the last attribute on the page, which is the
    // one slotOf() reads.
    std::vector<std::string> attrValues;
    std::vector<std::string> texts;  // text of script, style, textarea, title and p elements
};

// Appends an element's tag and attributes before going into its children, but its text only after
// them, so a kept element nested in another comes first in texts. Text and comment nodes return at
// once; their parent has already read what it needs from them.
void walk(const GumboNode* n, Page& p) {
    if (n->type != GUMBO_NODE_ELEMENT) return;
    const GumboElement& e = n->v.element;
    std::string tag = gumbo_normalized_tagname(e.tag);
    // Tags unknown to gumbo all share this one name, so the structure shows that such an element
    // exists but not which one.
    if (e.tag == GUMBO_TAG_UNKNOWN) tag = "unknown";
    p.structure += tag + "[";
    for (unsigned i = 0; i < e.attributes.length; ++i) {
        auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        p.structure += std::string(a->name) + ",";
        // gumbo has already removed the quotes and decoded character references here, so `&#34;`
        // in the markup is stored as a plain quote.
        p.attrValues.emplace_back(a->value);
    }
    p.structure += "]";
    bool keepText = e.tag == GUMBO_TAG_SCRIPT || e.tag == GUMBO_TAG_STYLE || e.tag == GUMBO_TAG_TEXTAREA ||
                    e.tag == GUMBO_TAG_TITLE || e.tag == GUMBO_TAG_P;
    std::string text;
    for (unsigned i = 0; i < e.children.length; ++i) {
        auto* c = static_cast<const GumboNode*>(e.children.data[i]);
        // gumbo gives text made only of white space its own node type; without that test, spaces
        // and newlines would go missing from the collected text.
        if (c->type == GUMBO_NODE_TEXT || c->type == GUMBO_NODE_CDATA || c->type == GUMBO_NODE_WHITESPACE) {
            text += c->v.text.text;
        }
        walk(c, p);
    }
    // Pushed even when empty, so an element whose value vanished still has an entry instead of
    // letting an earlier element's text stand in for it.
    if (keepText) p.texts.push_back(text);
}

// gumbo completes a fragment to a whole document, so "<p>red</p>" yields "html[]head[]body[]p[]".
// The benign and the hostile page both get these extra elements, which therefore cancel out in the
// comparison.
Page parsePage(const std::string& html) {
    GumboOutput* out = gumbo_parse(html.c_str());
    Page p;
    walk(out->root, p);
    // The node tree is freed here; Page keeps its own string copies, so nothing in it points into
    // the tree.
    gumbo_destroy_output(&kGumboDefaultOptions, out);
    return p;
}

// Parses the text as a template named "t" and renders it with the value as dot. A failure is
// recorded with ADD_FAILURE, since the ASSERT macros need a function that returns void; the caller
// then goes on with an empty string.
std::string renderIn(const std::string& text, const Value& v) {
    auto set = Set::parse("t", text);
    if (!set.ok()) {
        ADD_FAILURE() << set.error().message;
        return {};
    }
    auto out = set->render("t", v);
    if (!out.ok()) {
        ADD_FAILURE() << out.error().message;
        return {};
    }
    return out.value();
}

// JSON-decodes a literal (or returns a marker when it is not valid JSON).
std::string jsonString(const std::string& literal) {
    // The last argument turns exceptions off, so bad input yields a discarded value that the next
    // line can test for. Valid JSON of another type, such as 5, is turned into the marker as well.
    auto j = nlohmann::json::parse(literal, nullptr, false);
    if (j.is_discarded() || !j.is_string()) return "<not a JSON string: " + literal + ">";
    return j.get<std::string>();
}

// Takes the first match of the prefix and the last match of the suffix, so a value that contains
// the suffix stays whole: `go("javascript:alert(1)")` with "go(" and ")" gives
// `"javascript:alert(1)"`. An empty prefix matches at 0 and an empty suffix at the end, so both
// empty returns the whole string.
std::string between(const std::string& s, const std::string& before, const std::string& after) {
    size_t a = s.find(before);
    if (a == std::string::npos) return "<missing " + before + ">";
    a += before.size();
    size_t b = s.rfind(after);
    // Prefix and suffix can share characters such as a quote, so the last suffix match may lie
    // inside the prefix. Without the b < a test the unsigned subtraction below would wrap round.
    if (b == std::string::npos || b < a) return "<missing " + after + ">";
    return s.substr(a, b - a);
}

std::string trim(std::string s) {
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

enum class Slot { Text, Attr, ScriptText, StyleText };
enum class Expect {
    Same,       // the value reads back unchanged
    JSONValue,  // the slot holds a JSON literal of the value (between prefix and suffix)
    JSString,   // the slot holds the body of a JS string literal of the value
    Failsafe,   // the value was refused: "ZgotmplZ"
    SafeURL,    // any URL, but never one with a script scheme
};

// One template with a single place for the value. The prefix and suffix are compared with the slot
// after the parser has decoded it, so they are written as decoded text, not as markup.
struct ContextCase {
    const char* name;
    std::string text;
    Slot slot;
    std::string prefix, suffix;  // around the value inside the slot
    // Same and SafeURL look at the whole slot and do not use the prefix and suffix; the other
    // kinds look only at what lies between them.
    Expect expect;
};

// A new case must put its value in the last attribute of the page, or in the last script, style,
// textarea, title or p element, because slotOf() always takes the last entry. In the JSON script
// case the type attribute does no harm, since that slot is read from the texts.
const std::vector<ContextCase>& contextCases() {
    static const std::vector<ContextCase> cases = {
        {"html text", "<p>{{.}}</p>", Slot::Text, "", "", Expect::Same},
        {"double-quoted attribute", "<div title=\"{{.}}\"></div>", Slot::Attr, "", "", Expect::Same},
        {"single-quoted attribute", "<div title='{{.}}'></div>", Slot::Attr, "", "", Expect::Same},
        {"unquoted attribute", "<div title={{.}}></div>", Slot::Attr, "", "", Expect::Same},
        {"url attribute start", "<a href=\"{{.}}\">x</a>", Slot::Attr, "", "", Expect::SafeURL},
        {"url attribute path", "<a href=\"/mailbox/{{.}}\">x</a>", Slot::Attr, "", "", Expect::SafeURL},
        {"url attribute query", "<a href=\"/search?q={{.}}\">x</a>", Slot::Attr, "", "", Expect::SafeURL},
        {"event handler value", "<button onclick=\"go({{.}})\">x</button>", Slot::Attr, "go(", ")", Expect::JSONValue},
        {"event handler string", "<button onclick=\"go('{{.}}')\">x</button>", Slot::Attr, "go('", "')",
         Expect::JSString},
        {"htmx handler value", "<div hx-on:click=\"go({{.}})\"></div>", Slot::Attr, "go(", ")", Expect::JSONValue},
        {"htmx values", "<div hx-vals='{\"q\": {{.}}}'></div>", Slot::Attr, "{\"q\": ", "}", Expect::JSONValue},
        {"htmx request URL", "<div hx-get=\"{{.}}\"></div>", Slot::Attr, "", "", Expect::SafeURL},
        {"script value", "<script>var v = {{.}};</script>", Slot::ScriptText, "var v = ", ";", Expect::JSONValue},
        {"script double-quoted string", "<script>var v = \"{{.}}\";</script>", Slot::ScriptText, "var v = \"", "\";",
         Expect::JSString},
        {"script single-quoted string", "<script>var v = '{{.}}';</script>", Slot::ScriptText, "var v = '", "';",
         Expect::JSString},
        {"script template literal", "<script>var v = `{{.}}`;</script>", Slot::ScriptText, "var v = `", "`;",
         Expect::JSString},
        {"json script element", "<script type=\"application/json\">{{.}}</script>", Slot::ScriptText, "", "",
         Expect::JSONValue},
        {"style attribute", "<div style=\"color: {{.}}\"></div>", Slot::Attr, "color: ", "", Expect::Failsafe},
        {"style element", "<style>p { color: {{.}} }</style>", Slot::StyleText, "p { color: ", " }", Expect::Failsafe},
        {"textarea", "<textarea>{{.}}</textarea>", Slot::Text, "", "", Expect::Same},
        {"title", "<title>{{.}}</title>", Slot::Text, "", "", Expect::Same},
    };
    return cases;
}

// Each value tries to leave a different context: a double-quoted attribute, a URL through its
// scheme, a script element, a single-quoted JS string, a style element, and a template literal.
// The last one ends with U+2028, which JavaScript treats as a line terminator.
const std::vector<std::string>& hostileValues() {
    static const std::vector<std::string> values = {
        "\"><script>alert(1)</script>",         "javascript:alert(1)",
        "</script><script>alert(1)</script>",   "';alert(1)//",
        "</style><img src=x onerror=alert(1)>", "` ${alert(1)} \xE2\x80\xA8",
    };
    return values;
}

// The three text slots are read alike; their names only tell the cases apart. If nothing was
// collected, a marker is returned that matches no expected value, so the check fails instead of
// calling back() on an empty vector.
std::string slotOf(const Page& p, Slot s) {
    switch (s) {
        case Slot::Text:
        case Slot::ScriptText:
        case Slot::StyleText:
            return p.texts.empty() ? "<no text>" : p.texts.back();
        case Slot::Attr:
            return p.attrValues.empty() ? "<no attribute>" : p.attrValues.back();
    }
    return {};
}

}  // namespace

TEST(ContextualEscaping, HostileValuesStayInertInEveryContext) {
    for (const auto& c : contextCases()) {
        // "red" is a plain word in each context and also a valid CSS colour, so this page shows
        // the structure the template has when the value adds nothing to it.
        Page benign = parsePage(renderIn(c.text, Value("red")));
        for (const auto& hostile : hostileValues()) {
            std::string html = renderIn(c.text, Value(hostile));
            Page page = parsePage(html);
            // The trace needs the rendered text, so it is set only after rendering; a failure
            // reported by renderIn() itself comes without it.
            SCOPED_TRACE(std::string(c.name) + " with " + hostile + "\n  rendered: " + html);
            // No element or attribute appeared or vanished.
            EXPECT_EQ(page.structure, benign.structure);
            std::string slot = slotOf(page, c.slot);
            std::string inner = between(slot, c.prefix, c.suffix);
            switch (c.expect) {
                case Expect::Same:
                    EXPECT_EQ(slot, hostile);
                    break;
                case Expect::JSONValue:
                    // Some literals are rendered with spaces around them, which are not part of
                    // the value.
                    EXPECT_EQ(jsonString(trim(inner)), hostile);
                    break;
                case Expect::JSString:
                    // None of these characters may stand unescaped in the body, whichever quote
                    // the template used, so one check serves all three kinds of JS string.
                    EXPECT_EQ(inner.find_first_of("\"'`<>\n"), std::string::npos) << inner;
                    EXPECT_EQ(jsonString("\"" + inner + "\""), hostile);
                    break;
                case Expect::Failsafe:
                    EXPECT_EQ(inner, "ZgotmplZ");
                    break;
                case Expect::SafeURL: {
                    // Schemes are matched without regard to case, so the slot is lower-cased
                    // first. The cast to unsigned char is needed because std::tolower is undefined
                    // for negative values, which bytes outside ASCII can have.
                    std::string lower;
                    for (char ch : slot)
                        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
                    // rfind with position 0 can only match at the start, so this is a prefix test:
                    // 0 means that the slot begins with the scheme.
                    EXPECT_NE(lower.rfind("javascript:", 0), 0u) << slot;
                    break;
                }
            }
        }
    }
}

TEST(ContextualEscaping, UnsafeUrlSchemesAreReplacedAndSafeOnesKept) {
    struct Case {
        const char* value;
        const char* want;
    };
    // Wanted values are the raw rendered bytes, with no parser between. Browsers drop leading
    // spaces and inner tabs from a URL, so those two spellings count as the script scheme too. A
    // colon after a slash starts no scheme, which is why the last value is kept.
    const Case cases[] = {
        {"javascript:alert(1)", "#ZgotmplZ"},
        {"JavaScript:alert(1)", "#ZgotmplZ"},
        {" javascript:alert(1)", "#ZgotmplZ"},
        {"java\tscript:alert(1)", "#ZgotmplZ"},
        {"data:text/html,<script>", "#ZgotmplZ"},
        {"vbscript:x", "#ZgotmplZ"},
        {"https://example.com/a b?x=1&y=\"2\"", "https://example.com/a%20b?x=1&amp;y=%222%22"},
        {"mailto:ada@example.com", "mailto:ada@example.com"},
        {"/mailbox/a@b.c/inbox", "/mailbox/a@b.c/inbox"},
        {"relative/path:with-colon", "relative/path:with-colon"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(renderIn("<a href=\"{{.}}\">", Value(c.value)), std::string("<a href=\"") + c.want + "\">")
            << c.value;
    }
    // Inside the query every reserved character is encoded; urlquery's result is not encoded twice.
    EXPECT_EQ(renderIn("<a href=\"/s?q={{.}}\">", Value("a&b c")), "<a href=\"/s?q=a%26b%20c\">");
    // urlquery writes the space as "+" and the ampersand as "%26". A second encoding would turn
    // that into "%2526b" and "%2B".
    EXPECT_EQ(renderIn("<a href=\"/s?q={{urlquery .}}\">", Value("a&b c")), "<a href=\"/s?q=a%26b+c\">");
}

TEST(ContextualEscaping, TrustedValuesPassUnchangedInTheirOwnContext) {
    struct Case {
        const char* text;
        Value value;
        const char* want;
    };
    // Passing unchanged refers to the value, not to the bytes: inside an attribute, quotes and
    // ampersands still become references, which the browser decodes again. In the title attribute
    // trusted HTML loses its tags but keeps its entities, so "a &amp; <b>b</b>" becomes "a &amp;
    // b".
    const Case cases[] = {
        {"<div>{{.}}</div>", Value::html("<b class=\"x\">hi</b>"), "<div><b class=\"x\">hi</b></div>"},
        {"<script>var v = {{.}};</script>", Value::js("{\"a\":[1,2]}"), "<script>var v = {\"a\":[1,2]};</script>"},
        {"<button onclick=\"go({{.}})\">", Value::js("[1,\"a\"]"), "<button onclick=\"go([1,&#34;a&#34;])\">"},
        {"<a href=\"{{.}}\">", Value::url("/x?a=1&b=%20"), "<a href=\"/x?a=1&amp;b=%20\">"},
        {"<div style=\"{{.}}\">", Value::css("color: red; margin: 0"), "<div style=\"color: red; margin: 0\">"},
        {"<p title=\"{{.}}\">", Value::html("a &amp; <b>b</b>"), "<p title=\"a &amp; b\">"},
        // A trusted kind out of its context is escaped like any text.
        {"<div>{{.}}</div>", Value::js("</div><script>"), "<div>&lt;/div&gt;&lt;script&gt;</div>"},
        {"<script>var v = {{.}};</script>", Value::html("</script>"),
         "<script>var v = \"\\u003c/script\\u003e\";</script>"},
        {"<textarea>{{.}}</textarea>", Value::html("<b>"), "<textarea>&lt;b&gt;</textarea>"},
    };
    for (const auto& c : cases) EXPECT_EQ(renderIn(c.text, c.value), c.want) << c.text;
}

TEST(ContextualEscaping, ValuesInScriptAreJSONLiterals) {
    // M is given with "z" first and is rendered with "a" first, because map keys are sorted.
    Value data = Value::record({{"N", 5},
                                {"B", true},
                                {"S", "a\"b"},
                                {"Nil", Value()},
                                {"L", Value::list({Value(1), Value("<x>")})},
                                {"M", Value::map({{"z", 1}, {"a", Value::list({})}})},
                                {"T", Value(qv::unixSeconds(0))}});
    // Numbers, booleans and null get a space on each side, so they cannot run together with a
    // neighbouring word of the script; strings, lists and maps bring their own delimiters and get
    // none.
    EXPECT_EQ(renderIn("<script>f({{.N}},{{.B}},{{.S}},{{.Nil}},{{.L}},{{.M}},{{.T}})</script>", data),
              "<script>f( 5 , true ,\"a\\\"b\", null ,[1,\"\\u003cx\\u003e\"],{\"a\":[],\"z\":1},"
              "\"1970-01-01T00:00:00Z\")</script>");
    // A division after an inserted value is still a division.
    EXPECT_EQ(renderIn("<script>var x = {{.}} / 2; var r = /a'b/;</script>", Value(4)),
              "<script>var x =  4  / 2; var r = /a'b/;</script>");
}

TEST(ContextualEscaping, ContextIsFollowedThroughStructureAndTemplates) {
    // The same definition called from text and from an attribute is escaped for each.
    const char* text =
        R"({{define "v"}}{{.}}{{end}}<p title="{{template "v" .}}">{{template "v" .}}</p><script>x='{{template "v" .}}'</script>)";
    EXPECT_EQ(
        renderIn(text, Value("<'\">")),
        "<p title=\"&lt;&#39;&#34;&gt;\">&lt;&#39;&#34;&gt;</p><script>x='\\u003c\\u0027\\u0022\\u003e'</script>");
    // Attribute values split by conditionals, and a valueless attribute in a branch.
    EXPECT_EQ(renderIn("<input class=\"a {{if .}}on{{else}}off{{end}}\" {{if .}}checked{{end}}>", Value(true)),
              "<input class=\"a on\" checked>");
    // Entities in handler attributes are decoded before the script is followed.
    EXPECT_EQ(renderIn("<a onclick=\"f(&quot;{{.}}&quot;)\">", Value("x'y")),
              "<a onclick=\"f(&quot;x\\u0027y&quot;)\">");
    // Comments take no values.
    EXPECT_EQ(renderIn("<!-- {{.}} --><script>/* {{.}} */ // {{.}}\n</script>", Value("v")),
              "<!--  --><script>/*  */ // \n</script>");
    // A non-script data block is HTML.
    EXPECT_EQ(renderIn("<script type=\"text/template\"><b>{{.}}</b></script>", Value("<i>")),
              "<script type=\"text/template\"><b>&lt;i&gt;</b></script>");
    // Attribute names from values are plain names only.
    EXPECT_EQ(renderIn("<input {{.}}>", Value("onclick")), "<input ZgotmplZ>");
    // Both words are plain names, but "onclick" would make the attribute's value a script, so it
    // is refused while "disabled" passes.
    EXPECT_EQ(renderIn("<input {{.}}>", Value("disabled")), "<input disabled>");
}

TEST(ContextualEscaping, MarkupThatCannotBeEscapedFailsAtParse) {
    struct Case {
        const char* text;
        const char* contains;
    };
    // Each text leaves the context of a value or of the following markup undecided. In the href
    // with the conditional, for example, the second value would be in the query if the branch ran
    // and at the start of the URL if not, and those places need different encoding.
    const Case cases[] = {
        {"{{if .}}<a href=\"{{else}}<b>{{end}}\">", "branches end in different contexts"},
        {"<div title=x{{.}}\"y>", "in unquoted attr"},
        {"<div \"a=1>", "in attribute name"},
        {"<script>var s = '\\{{.}}';</script>", "unfinished escape sequence in JS string"},
        {"<a href=\"{{if .}}/x?{{end}}{{.}}\">", "ambiguous context within a URL"},
        {"{{range .}}<a href=\"{{end}}", "branches end in different contexts"},
    };
    for (const auto& c : cases) {
        auto set = Set::parse("t", c.text);
        // Must stop the test on success, since error() is read on the next line.
        ASSERT_FALSE(set.ok()) << c.text;
        EXPECT_NE(set.error().message.find(c.contains), std::string::npos) << c.text << " -> " << set.error().message;
    }
    // A fragment that only its callers use is checked where it is called, not on its own.
    auto set = Set::parse("t", R"({{define "h"}}if (a <b "x") go({{.}});{{end}}<script>{{template "h" .}}</script>)");
    // As HTML, `<b "x"` opens a tag with a quote in an attribute name; as script it is a
    // comparison followed by a string. Parsing succeeds because the only call to "h" is inside a
    // script element.
    ASSERT_TRUE(set.ok()) << set.error().message;
    EXPECT_EQ(set->render("t", Value("a")).value(), "<script>if (a <b \"x\") go(\"a\");</script>");
    // Rendered by itself, "h" starts as HTML text, so the error that parsing did not raise is
    // reported here by render().
    auto alone = set->render("h", Value("a"));
    ASSERT_FALSE(alone.ok());
    EXPECT_NE(alone.error().message.find("in attribute name"), std::string::npos) << alone.error().message;
}

}  // namespace tmpl_escape_test
