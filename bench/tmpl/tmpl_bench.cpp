// Engine time of the two renders every visit pays for: the 50-row mailbox list fragment
// and a full page (head script, inline style sheet, label tree, page globals, content).
// Sets are parsed once outside the timed loop, as the server does.
#include <benchmark/benchmark.h>

#include <date/tz.h>

#include "tmpl/funcs.hpp"
#include "tmpl/labels.hpp"
#include "tmpl/loader.hpp"
#include "tmpl/template.hpp"

using namespace qv::tmpl;

namespace {

// Renders fixed template text against fixed data and times it, with a third run that times parsing
// alone. Template source and bound functions are parsed into a set once, and each iteration then
// executes a named template into a string. The full page takes two stages: the list is rendered to
// a string first, and that string enters the shell's data as markup. Names passed to execute have
// to match a define in the source, here mailbox_list and shell.
constexpr std::string_view kList = R"TPL(
{{define "mailbox_list"}}
<div id="message-list" data-label="{{.LabelSlug}}">
{{range $i, $m := .Messages}}
  <div class="row {{if not $m.IsRead}}font-semibold{{end}}" data-message-id="{{$m.ID}}" data-is-read="{{$m.IsRead}}"
       hx-get="/mailbox/{{$.Email}}/{{$.LabelSlug}}/{{$m.ID}}" onclick="openMessage({{$m.ID}}, '{{$m.Subject}}')">
    <input type="checkbox" class="msg-checkbox" value="{{$m.ID}}">
    <span class="avatar">{{initialsOr $m.FromName $m.FromAddress}}</span>
    <span class="from" title="{{$m.FromAddress}}">{{if $m.FromName}}{{$m.FromName}}{{else}}{{$m.FromAddress}}{{end}}{{if $m.IsSpam}} &#9888;{{end}}</span>
    <span class="subject">{{if $m.Subject}}{{truncate $m.Subject 80}}{{else}}(no subject){{end}}</span>
    {{range $m.Labels}}<span class="chip" style="background-color: {{.Color}}">{{.Name}}</span>{{end}}
    <span class="date">{{formatDateShort $m.InternalDate}}</span>
    {{if gt $m.Size 0}}<span class="size">{{formatSize $m.Size}}</span>{{end}}
  </div>
{{else}}
  <div data-empty-state>Nothing here yet</div>
{{end}}
</div>
<div id="infinite-scroll-sentinel" data-page="{{.Page}}"></div>
{{end}}
)TPL";

// Rows vary by index so that the conditions on name, read state, spam and size each go both ways.
// Row 0 has no FromName, is read, is spam and has size 0, so it falls back to the address and
// prints no size; row 1 is named, unread and 1536 bytes. Of 50 rows, 17 lack a name, 25 are unread
// and 3 are spam.
Value messages(int n) {
    std::vector<Value> rows;
    for (int i = 0; i < n; ++i) {
        // The subject carries <, > and &, which need escaping in the text as well as in the
        // onclick string. For 50 rows it is 70 or 71 characters long, below the 80 given to
        // truncate.
        rows.push_back(Value::record({
            {"ID", 1000 + i},
            {"FromName", i % 3 ? "Ada Lovelace" : ""},
            {"FromAddress", "ada.lovelace@example.com"},
            {"Subject", "Quarterly report <draft> & notes for the meeting on Thursday, number " + std::to_string(i)},
            {"IsRead", i % 2 == 0},
            {"IsSpam", i % 17 == 0},
            {"InternalDate", Value(qv::unixSeconds(1717250000 - i * 3600))},
            {"Size", int64_t{1536} * i},
            {"Labels", Value::list({Value::record({{"Name", "Work"}, {"Color", "#3b82f6"}}),
                                    Value::record({{"Name", "Follow-up"}, {"Color", "#ef4444"}})})},
        }));
    }
    return Value::record({{"Messages", Value(std::move(rows))},
                          {"Email", "ada@example.com"},
                          {"LabelSlug", "inbox"},
                          {"Page", 1}});
}

FuncMap benchFuncs() {
    // Static because the context holds a pointer to the clock, and the returned functions are used
    // after this call ends. The fixed time equals the date of row 0 in messages(), so short dates
    // don't depend on the day of the run.
    static qv::FakeClock clock(qv::unixSeconds(1717250000));
    FuncContext c;
    c.clock = &clock;
    c.zone = date::locate_zone("America/New_York");
    return templateFuncs(c);
}

void BM_MailboxListFragment50Rows(benchmark::State& state) {
    auto set = Set::parse("content", kList, benchFuncs());
    if (!set.ok()) {
        state.SkipWithError(set.error().message.c_str());
        return;
    }
    Value data = messages(50);
    std::string out;
    for (auto _ : state) {
        out.clear();
        if (!set->execute(out, "mailbox_list", data).ok()) state.SkipWithError("render failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_MailboxListFragment50Rows)->Unit(benchmark::kMicrosecond);

// A page of the shell's size: about 75 KB of inline style sheet, 60 KB of page script,
// the label tree, the page globals and the rendered list as trusted content.
std::string shellText() {
    std::string css;
    while (css.size() < 75000) css += ".c" + std::to_string(css.size()) + "{display:flex;color:#111;margin:0 auto}\n";
    std::string js;
    // Function names come from the length so far, so they are distinct. The body mixes quotes, a
    // template literal, a regular expression and a division, which a scanner of script text has to
    // tell apart.
    while (js.size() < 60000) {
        js += "function f" + std::to_string(js.size()) +
              "(a, b) { if (a < b && b > 0) { return '\"' + a + \"'\" + `${b}`; } var r = /x[/]y/g; return a / 2; }\n";
    }
    // The script is spliced in before parsing, so its 60 KB are template source and not data.
    // label_tree calls itself for children and passes Email and CurrentLabelSlug along in a dict,
    // since $ inside a called template is that call's own argument.
    return R"TPL({{define "label_tree"}}{{range .Labels}}<div class="label" data-id="{{.ID}}">
<a href="/mailbox/{{$.Email}}/{{.Slug}}" class="{{if eq .Slug $.CurrentLabelSlug}}active{{end}}"
   style="color: {{.Color}}">{{.DisplayName}}</a>{{if gt .UnreadCount 0}}<span>{{.UnreadCount}}</span>{{end}}
<button onclick="openLabelModal({{.ID}}, {{.Name}}, {{.Color}}, {{parentIDOrZero .}})">edit</button>
{{if .Children}}<div class="children" data-parent="{{.ID}}">{{template "label_tree" (dict "Labels" .Children "Email" $.Email "CurrentLabelSlug" $.CurrentLabelSlug)}}</div>{{end}}
</div>{{end}}{{end}}
{{define "shell"}}<!DOCTYPE html>
<html class="{{darkModeClass .DarkMode}}">
<head>
<meta charset="utf-8"><title>Quorvane</title>
<link rel="stylesheet" href="/static/css/tailwind.css">
<script type="application/json" id="qv-user-email">{{.Email}}</script>
<script>
window.__quorvaneLabels = {{jsonLabels .Labels}};
window.__quorvaneEmail = {{jsonStr .Email}};
window.__quorvaneIsAdmin = {{.IsAdmin}};
window.__quorvaneNotifications = {{if .Settings}}{{.Settings.NotificationsEnabled}}{{else}}false{{end}};
</script>
</head>
<body data-view="{{.SidebarView}}" data-asset-version="{{.AssetVersion}}">
<nav id="label-tree-nav">{{template "label_tree" (dict "Labels" (buildLabelTree .Labels) "Email" .Email "CurrentLabelSlug" .CurrentLabelSlug)}}</nav>
<main id="main-content">{{.Content}}</main>
<script>
)TPL" + js + R"TPL(
</script>
<footer>v{{.AppVersion}}</footer>
</body></html>{{end}})TPL";
}

Value shellData(const std::string& content) {
    std::vector<Value> labels;
    const char* system[] = {"inbox", "starred", "sent", "drafts", "all-mail", "spam", "trash"};
    int64_t id = 1;
    for (const char* s : system) {
        Label l;
        l.ID = id++;
        l.Name = s;
        l.Slug = s;
        l.Color = "#03a9f4";
        l.IsSystem = true;
        l.UnreadCount = 3;
        labels.push_back(toValue(l));
    }
    // Each project takes the next id and its three parts the ones after: project 0 is 8 with
    // children 9 to 11, project 1 is 12. With the 7 system labels that makes 23, in a flat list
    // that the template nests through buildLabelTree.
    for (int p = 0; p < 4; ++p) {
        Label parent;
        parent.ID = id++;
        parent.Name = "Project " + std::to_string(p);
        parent.Slug = "project-" + std::to_string(p);
        parent.Color = "#22c55e";
        labels.push_back(toValue(parent));
        for (int c = 0; c < 3; ++c) {
            Label child = parent;
            child.ID = id++;
            child.Name = parent.Name + "/Part " + std::to_string(c);
            child.Slug = parent.Slug + "-" + std::to_string(c);
            child.ParentID = parent.ID;
            labels.push_back(toValue(child));
        }
    }
    // Content is wrapped as html so that the finished list goes in as markup; a plain string would
    // be escaped like the other values.
    return Value::record({{"Email", "ada@example.com"},
                          {"IsAdmin", true},
                          {"Labels", Value(std::move(labels))},
                          {"DarkMode", false},
                          {"Settings", Value::record({{"NotificationsEnabled", true}})},
                          {"Content", Value::html(content)},
                          {"CurrentLabelSlug", "inbox"},
                          {"SidebarView", "messages"},
                          {"AppVersion", "1.5.0"},
                          {"AssetVersion", "abc123"}});
}

void BM_FullShellPage(benchmark::State& state) {
    std::string css;
    while (css.size() < 75000) css += ".c" + std::to_string(css.size()) + "{display:flex;color:#111;margin:0 auto}\n";
    // Both calls rewrite template source, so they have to run before the parse.
    std::string text = inlineStylesheet(injectBodyMirror(shellText()), css);
    auto shell = Set::parse("shell_set", text, benchFuncs());
    auto list = Set::parse("content", kList, benchFuncs());
    if (!shell.ok() || !list.ok()) {
        state.SkipWithError(shell.ok() ? list.error().message.c_str() : shell.error().message.c_str());
        return;
    }
    Value rows = messages(50);
    std::string out;
    for (auto _ : state) {
        // The content string and the shell's record are built anew in each iteration, so the time
        // covers both renders plus building the 23 labels.
        std::string content;
        if (!list->execute(content, "mailbox_list", rows).ok()) state.SkipWithError("content failed");
        out.clear();
        if (!shell->execute(out, "shell", shellData(content)).ok()) state.SkipWithError("shell failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_FullShellPage)->Unit(benchmark::kMicrosecond);

// Parsing and analysing the page once, for comparison with the render.
void BM_ParseFullShellPage(benchmark::State& state) {
    std::string text = shellText();
    FuncMap funcs = benchFuncs();
    for (auto _ : state) {
        // The set is destroyed at the end of each iteration, so its teardown is timed as well. The
        // text here has neither the style sheet nor the body mirror that BM_FullShellPage adds.
        auto set = Set::parse("shell_set", text, funcs);
        benchmark::DoNotOptimize(set.ok());
    }
}
BENCHMARK(BM_ParseFullShellPage)->Unit(benchmark::kMicrosecond);

}  // namespace
