// Text forms of values as the template language prints them: the default form ("%v"),
// printf with the usual verbs, print and println, and the three escapers offered as
// builtins (html, js, urlquery).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tmpl/value.hpp"

namespace qv::tmpl {

// Shortest form that reads back the same; exponent form below 1e-4 and from 1e6 on.
void appendGoFloat(std::string& out, double d);
// "2006-01-02 15:04:05.999999 -0700 MST" in the time's own zone.
void appendGoTime(std::string& out, const ZonedTime& t);

// printf: flags "+- #0", width, precision and the verbs v s d q x X o b c t f F e E g G T %.
// Mismatched or missing operands print as "%!d(string=x)" and "%!d(MISSING)".
std::string sprintf(std::string_view format, std::span<const Value> args);
// Operands joined; a blank between two operands when neither is text.
std::string sprint(std::span<const Value> args);
// Operands joined by blanks, then a line feed.
std::string sprintln(std::span<const Value> args);

// <, >, &, ' and " as character references (&lt; &gt; &amp; &#39; &#34;), NUL as U+FFFD.
std::string htmlEscapeString(std::string_view s);
void appendHTMLEscaped(std::string& out, std::string_view s);
// Backslash escapes for a JS string body: \\ \' \" and \uXXXX for < > & = and controls.
std::string jsEscapeString(std::string_view s);

}  // namespace qv::tmpl
