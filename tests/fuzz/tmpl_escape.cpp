// Contextual escaping of untrusted text: the input is the value inserted into a page that
// holds every context the escaper knows. Whatever the value, it cannot open or close a tag,
// an attribute, a string or a script: outside scripts the page holds as many markup and
// quote characters as with an empty value, and inside scripts the same code once every
// string literal is emptied (a "${" inside a template literal counts as code).
#include <algorithm>
#include <array>
#include <string>

#include "fuzz_check.hpp"
#include "tmpl/template.hpp"

namespace {

constexpr std::string_view kMarkup =
    "<p>{{.}}</p><div title=\"{{.}}\" class='{{.}}' id={{.}}></div>"
    "<a href=\"{{.}}\">x</a><a href=\"/mailbox/{{.}}?q={{.}}\">y</a><img srcset=\"{{.}} 2x\">"
    "<button onclick=\"go({{.}}, '{{.}}')\">b</button><div hx-vals='{\"q\": {{.}}}' hx-get=\"{{.}}\"></div>"
    "<div style=\"color: {{.}}; background: '{{.}}'\"></div><style>p { color: {{.}} } q::after { content: \"{{.}}\" }</style>"
    "<textarea>{{.}}</textarea><title>{{.}}</title><!-- {{.}} -->";
constexpr std::string_view kScripts =
    "<script>var a = {{.}}; var b = \"{{.}}\"; var c = '{{.}}'; var d = `{{.}}`; /* {{.}} */ // {{.}}\n</script>"
    "<script type=\"application/json\">{{.}}</script>";

using Counts = std::array<size_t, 4>;

Counts markup(const std::string& s) {
    Counts n{};
    const std::string_view kChars = "<>\"'";
    for (char c : s)
        if (size_t k = kChars.find(c); k != std::string_view::npos) ++n[k];
    return n;
}

// The script text with every string literal's content left out.
std::string scriptCode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char q = s[i];
        out += q;
        if (q != '"' && q != '\'' && q != '`') continue;
        for (++i; i < s.size() && s[i] != q; ++i) {
            if (s[i] == '\\') ++i;
            else if (q == '`' && s.compare(i, 2, "${") == 0) out += "${";
        }
        if (i < s.size()) out += q;
    }
    return out;
}

struct Page {
    qv::tmpl::Set set;
    bool script;
    std::string plain;  // what the check compares, with an empty value
};

// What a value must not change: the tags' brackets; outside scripts the quotes as well,
// inside scripts the code outside string literals.
std::string shape(const std::string& out, bool script) {
    Counts n = markup(out);
    std::string s = std::to_string(n[0]) + " " + std::to_string(n[1]) + " ";
    return s + (script ? scriptCode(out) : std::to_string(n[2]) + " " + std::to_string(n[3]));
}

Page build(std::string_view text, bool script) {
    auto set = qv::tmpl::Set::parse("page", text).value();
    std::string plain = shape(set.render("page", qv::tmpl::Value("")).value(), script);
    return {std::move(set), script, std::move(plain)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Page pages[] = {build(kMarkup, false), build(kScripts, true)};
    const qv::tmpl::Value value{std::string(qv::fuzz::bytes(data, size))};
    for (const Page& page : pages) {
        auto out = page.set.render("page", value);
        QV_FUZZ_CHECK(out.ok(), out.ok() ? "" : out.error().message);
        QV_FUZZ_CHECK(shape(*out, page.script) == page.plain, *out);
    }
    return 0;
}
