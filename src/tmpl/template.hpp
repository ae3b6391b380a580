// Template sets: texts in a Go-template-like language, parsed once and executed many times.
//
//   {{define "row"}}<li title="{{.Subject}}">{{truncate .Subject 40}}</li>{{end}}
//   {{range $i, $m := .Messages}}{{template "row" $m}}{{else}}<p>None</p>{{end}}
//
// Language: {{define}}, {{template "name" pipeline}}, {{block}}, if / else if / else,
// with / else with / else, range (over lists, maps in key order, and integers) with
// "$i, $v :=", {{break}} and {{continue}}, variables ($x := …, $x = …, $ is the data),
// pipelines (a | f b), parenthesised calls, fields (.A.B on records, maps, times), string
// (with escapes and raw), number, boolean and nil literals, trim markers {{- -}} and
// comments {{/* */}}. Builtins: and or not len index slice eq ne lt le gt ge print printf
// println html js urlquery; the set's function table may replace them.
//
// Output is escaped by where each action lands in the page (text, attribute, URL, script,
// style, RCDATA: see escape.hpp). Text contexts are worked out when the set is built, so
// markup that cannot be escaped consistently (branches that end in different contexts, a
// quote in an unquoted attribute) fails the build like a syntax error.
//
// A built Set is immutable: any number of threads may execute it at once.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/funcmap.hpp"
#include "tmpl/value.hpp"
#include "util/result.hpp"

namespace qv::tmpl {

namespace detail {
struct SetImpl;
}

class Set {
public:
    // Parses texts into one set named name. {{define}}s are shared across the texts; the
    // texts' top-level content, in order, forms the definition named like the set. A
    // definition given twice is an error, except that a {{define}} replaces a {{block}}'s
    // default and an empty definition gives way to a non-empty one. Errors read
    // "template: <name>:<line>: <what>".
    static Result<Set> parse(std::string name, std::span<const std::string_view> texts, const FuncMap& funcs = {});
    static Result<Set> parse(std::string name, std::string_view text, const FuncMap& funcs = {});

    // Executes the named definition with data, appending to out. On error out holds what
    // was written before it; the error reads "template: <def>:<line>: executing ...".
    Status execute(std::string& out, std::string_view name, const Value& data) const;
    Result<std::string> render(std::string_view name, const Value& data) const;

    bool has(std::string_view name) const;
    const std::string& name() const;

private:
    explicit Set(std::shared_ptr<const detail::SetImpl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const detail::SetImpl> impl_;
};

}  // namespace qv::tmpl
