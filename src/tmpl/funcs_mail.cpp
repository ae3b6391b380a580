/*
 * Implements the template functions for mail bodies, address lists, labels, script data and spam
 * scores. Small readers at the top check an argument's kind and turn a mismatch into an error, and
 * the public functions return that error unchanged. Mail HTML runs through a fixed path: optional
 * rewriting of the source, then a sanitiser hook, then link targets if the hook does not write
 * them. Results meant for markup or scripts leave as html or js values rather than plain text, so
 * whatever goes into them must already be escaped or encoded. No state is kept between calls.
 */
#include <nlohmann/json.hpp>

#include "html/html.hpp"
#include "tmpl/format.hpp"
#include "tmpl/funcs_impl.hpp"
#include "tmpl/html_rewrite.hpp"
#include "tmpl/json_value.hpp"
#include "tmpl/labels.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace qv::tmpl::fn {

namespace {

constexpr std::string_view kJoinLinkClass =
    "text-blue-600 dark:text-blue-400 hover:underline inline-flex items-center gap-1";
constexpr std::string_view kVideoIcon =
    "<svg class=\"w-4 h-4 inline\" fill=\"none\" stroke=\"currentColor\" viewBox=\"0 0 24 24\">"
    "<path stroke-linecap=\"round\" stroke-linejoin=\"round\" stroke-width=\"2\" "
    "d=\"M15 10l4.553-2.276A1 1 0 0121 8.618v6.764a1 1 0 01-1.447.894L15 14M5 18h8a2 2 0 002-2V8a2 2 0 "
    "00-2-2H5a2 2 0 00-2 2v8a2 2 0 002 2z\"/></svg>";

// Accepts a label as either a record or a map, since the fields are looked up by name in both
// cases. The returned pointer refers into the argument list, so it must not be kept beyond the
// call.
Result<const Value*> labelArg(Args a, std::string_view fn) {
    const Value& v = a[0];
    if (v.kind() == Value::Kind::Record || v.kind() == Value::Kind::Map) return &v;
    return Error("wrong type for value; expected Label; got " + std::string(kindName(v.kind())) + " (argument 1 of " +
                 std::string(fn) + ")");
}

// ParentID of a label: set or not, and its number.
std::pair<bool, int64_t> parentOf(const Value& label) {
    const Value* p = label.find("ParentID");
    // A missing field, a null and a number of another kind all count as "not set". The flag keeps
    // that apart from a stored 0, which gives {true, 0}.
    if (p && p->kind() == Value::Kind::Int) return {true, p->integer()};
    return {false, 0};
}

Result<const std::vector<Value>*> labelList(Args a, std::string_view fn) {
    // Static because a pointer to it is returned: a null argument reads as an empty list that must
    // still exist after this function ends.
    static const std::vector<Value> kEmpty;
    const Value& v = a[0];
    if (v.isNull()) return &kEmpty;
    if (v.kind() == Value::Kind::List) return &v.items();
    return Error("wrong type for value; expected list of Label; got " + std::string(kindName(v.kind())) +
                 " (argument 1 of " + std::string(fn) + ")");
}

Result<Value> filterSystem(Args a, std::string_view fn, bool system) {
    auto list = labelList(a, fn);
    if (!list.ok()) return list.error();
    std::vector<Value> out;
    for (const auto& l : *list.value()) {
        const Value* s = l.find("IsSystem");
        // A label without IsSystem compares as false, so it lands among the user labels. The two
        // filters therefore split a list with no label lost or listed twice, and both keep the
        // order.
        if ((s && s->truthy()) == system) out.push_back(l);
    }
    return Value(std::move(out));
}

// The optional spam score: absent (null) or a number; anything else is a mistake.
Result<std::optional<int64_t>> scoreArg(Args a, std::string_view fn) {
    const Value& v = a[0];
    if (v.isNull()) return std::optional<int64_t>();
    if (v.kind() == Value::Kind::Int) return std::optional<int64_t>(v.integer());
    return Error("wrong type for value; expected optional int; got " + std::string(kindName(v.kind())) +
                 " (argument 1 of " + std::string(fn) + ")");
}

// Sanitiser output as shown: links open in a new window, added here only when the hooks do not.
Value mailOutput(const FuncContext& c, std::string cleaned) {
    return Value::html(c.sanitizerTargetsLinks ? std::move(cleaned) : html::addLinkTarget(cleaned));
}

Result<Value> cleanMail(const FuncContext& c, std::string html) {
    // Tested first because calling an empty std::function throws, whereas an Error is reported as
    // the result of the template function.
    if (!c.sanitizeMail) return Error("mail sanitiser not configured");
    return mailOutput(c, c.sanitizeMail(html));
}

// Reads one address entry; false when the entry does not fit the record.
bool readAddress(const nlohmann::ordered_json& e, std::string& name, std::string& address) {
    // Succeeds with both strings still empty, which makes parseAddrs drop the entry without
    // rejecting the list.
    if (e.is_null()) return true;
    if (!e.is_object()) return false;
    for (auto it = e.begin(); it != e.end(); ++it) {
        // Keys match in any ASCII case and are visited in document order, so with both "name" and
        // "NAME" present the later string wins.
        std::string* dst = text::equalFoldASCII(it.key(), "name")      ? &name
                           : text::equalFoldASCII(it.key(), "address") ? &address
                                                                       : nullptr;
        // Unknown keys are ignored whatever their type, and a null leaves an earlier value in
        // place. A number or object under a known key fails the entry.
        if (!dst || it.value().is_null()) continue;
        if (!it.value().is_string()) return false;
        *dst = it.value().get<std::string>();
    }
    return true;
}

}  // namespace

Result<Value> iconMapHTML(Args a) {
    auto loc = argText(a, 0, "iconMapHTML");
    if (!loc.ok()) return loc.error();
    std::string url = meetingJoinURL(loc.value());
    // Without a join link the location is shown as text. It still has to be escaped, because the
    // result is marked as HTML.
    if (url.empty()) return Value::html(htmlEscapeString(loc.value()));
    std::string out = "<a href=\"";
    appendHTMLEscaped(out, url);
    out += "\" class=\"";
    out += kJoinLinkClass;
    // A meeting opens beside the mail, as every mail link does.
    out += "\" target=\"_blank\" rel=\"noopener noreferrer\">";
    out += kVideoIcon;
    // The link shows the location as given while the href holds the extracted URL; both are
    // escaped separately, one for the attribute and one for the text.
    appendHTMLEscaped(out, loc.value());
    out += "</a>";
    return Value::html(std::move(out));
}

// Turns a JSON array of address objects into Name/Address records. It reports no errors: input
// that is not text, does not parse or is not an array gives an empty list, and a single entry that
// does not fit empties the whole list, including entries already read.
Result<Value> parseAddrs(Args a) {
    std::vector<Value> out;
    const Value& v = a[0];
    if (!v.isText()) return Value(std::move(out));
    std::string s = text::trimSpace(v.text());
    if (s.empty() || s == "null" || s == "[]") return Value(std::move(out));
    // The false turns off exceptions, so a syntax error comes back as a discarded value, tested on
    // the next line.
    auto doc = nlohmann::ordered_json::parse(s, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return Value(std::vector<Value>{});
    for (const auto& e : doc) {
        std::string name, address;
        if (!readAddress(e, name, address)) return Value(std::vector<Value>{});
        if (name.empty() && address.empty()) continue;
        // A name that merely repeats the address, ignoring case and blanks around the name, is
        // cleared so that the pair is not shown twice. The address test keeps the comparison from
        // running when there is nothing to repeat.
        if (!address.empty() && text::toLower(text::trimSpace(name)) == text::toLower(address)) name.clear();
        out.push_back(Value::record({{"Name", std::move(name)}, {"Address", std::move(address)}}));
    }
    return Value(std::move(out));
}

// Trusts its input: only for HTML this system produced or a sanitiser already cleaned.
// It adds link targets and nothing else; it never cleans.
Result<Value> safeHTML(Args a) {
    auto s = argText(a, 0, "safeHTML");
    if (!s.ok()) return s.error();
    return Value::html(html::addLinkTarget(s.value()));
}

Result<Value> safeHTMLWithCID(const FuncContext& c, Args a) {
    auto id = argInt(a, 0, "safeHTMLWithCID");
    if (!id.ok()) return id.error();
    auto html = argText(a, 1, "safeHTMLWithCID");
    if (!html.ok()) return html.error();
    // The rewrite comes before cleaning, so markup written by the hook passes through the
    // sanitiser too. Without the hook the HTML goes to the sanitiser unchanged.
    std::string body = c.rewriteCIDRefs ? c.rewriteCIDRefs(id.value(), html.value()) : html.value();
    return cleanMail(c, std::move(body));
}

Result<Value> safeHTMLNoImages(const FuncContext& c, Args a) {
    auto html = argText(a, 0, "safeHTMLNoImages");
    if (!html.ok()) return html.error();
    // This hook takes precedence and does not need sanitizeMail to be set. The fallback below
    // does, and fails the render without it.
    if (c.sanitizeMailNoImages) return mailOutput(c, c.sanitizeMailNoImages(html.value()));
    return cleanMail(c, holdBackRemoteImages(html.value()));
}

Result<Value> hasParent(Args a) {
    auto l = labelArg(a, "hasParent");
    if (!l.ok()) return l.error();
    auto [set, id] = parentOf(*l.value());
    // Only positive numbers name a parent, so a ParentID of 0 or -1 means a top-level label here.
    return Value(set && id > 0);
}

Result<Value> parentID(Args a) {
    auto l = labelArg(a, "parentID");
    if (!l.ok()) return l.error();
    // Returns the stored number as it is. A ParentID of -1 gives -1 here but 0 from
    // parentIDOrZero; an unset one gives 0 from both.
    return Value(parentOf(*l.value()).second);
}

Result<Value> parentIDOrZero(Args a) {
    auto l = labelArg(a, "parentIDOrZero");
    if (!l.ok()) return l.error();
    auto [set, id] = parentOf(*l.value());
    return Value(set && id > 0 ? id : int64_t{0});
}

Result<Value> buildLabelTree(Args a) {
    // The list is read only to check the kind; the tree builder receives the original argument,
    // which may be null.
    auto list = labelList(a, "buildLabelTree");
    if (!list.ok()) return list.error();
    return tmpl::buildLabelTree(a[0]);
}

Result<Value> userLabels(Args a) { return filterSystem(a, "userLabels", false); }
Result<Value> systemLabels(Args a) { return filterSystem(a, "systemLabels", true); }

Result<Value> jsonLabels(Args a) {
    auto list = labelList(a, "jsonLabels");
    if (!list.ok()) return list.error();
    return Value::js(labelsJSON(a[0]));
}

Result<Value> jsonStr(Args a) {
    auto s = argText(a, 0, "jsonStr");
    if (!s.ok()) return s.error();
    // The quotes are part of the result, so a template must not put its own around it.
    return Value::js(json::quoteString(s.value()));
}

Result<Value> jsonBool(Args a) {
    auto b = argBool(a, 0, "jsonBool");
    if (!b.ok()) return b.error();
    return Value::js(b.value() ? "true" : "false");
}

Result<Value> jsonEncode(Args a) {
    auto j = toJSON(a[0]);
    // An encoding failure yields an empty js value instead of an error, so unlike its neighbours
    // this function does not abort the render.
    return Value::js(j.ok() ? std::move(j.value()) : std::string());
}

Result<Value> spamScoreVal(Args a) {
    auto s = scoreArg(a, "spamScoreVal");
    if (!s.ok()) return s.error();
    // A missing score shows as 0; use the two comparisons below where missing and 0 must differ.
    return Value(s.value().value_or(0));
}

Result<Value> spamScoreGE(Args a) {
    auto s = scoreArg(a, "spamScoreGE");
    if (!s.ok()) return s.error();
    auto t = argInt(a, 1, "spamScoreGE");
    if (!t.ok()) return t.error();
    // A missing score reaches no threshold. With threshold 5, a score of 5 gives true, while 4 and
    // null give false.
    return Value(s.value().has_value() && *s.value() >= t.value());
}

Result<Value> spamScoreLT(Args a) {
    auto s = scoreArg(a, "spamScoreLT");
    if (!s.ok()) return s.error();
    auto t = argInt(a, 1, "spamScoreLT");
    if (!t.ok()) return t.error();
    // The exact opposite of spamScoreGE: a missing score counts as below every threshold, even a
    // negative one. A template can thus use the pair as two branches without a third case for
    // null.
    return Value(!s.value().has_value() || *s.value() < t.value());
}

}  // namespace qv::tmpl::fn
