// Where in an HTML page a template action lands. The engine follows the template's
// literal text through an HTML/JS/CSS state machine and escapes every inserted value for
// the state it lands in. The states mirror the HTML5 tokeniser closely enough for
// templates: text, tags and attributes, URL attributes, script and style content (also
// inside event-handler and style attributes), strings and comments in those, and RCDATA.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::tmpl {

enum class State : uint8_t {
    Text,
    Tag,          // inside a tag, before an attribute name
    AttrName,     // inside an attribute name
    AfterName,    // after an attribute name, before "="
    BeforeValue,  // after "=", before the value
    HTMLCmt,
    RCDATA,  // <textarea>, <title>
    Attr,    // ordinary attribute value
    URL,     // URL attribute value
    Srcset,
    JS,
    JSDqStr,
    JSSqStr,
    JSTmplLit,
    JSRegexp,
    JSBlockCmt,
    JSLineCmt,
    CSS,
    CSSDqStr,
    CSSSqStr,
    CSSDqURL,
    CSSSqURL,
    CSSURL,
    CSSBlockCmt,
    CSSLineCmt,
    Error,
};

enum class Delim : uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
enum class UrlPart : uint8_t { None, PreQuery, QueryOrFrag, Unknown };
enum class JsCtx : uint8_t { Regexp, DivOp, Unknown };
enum class Element : uint8_t { None, Script, Style, Textarea, Title };
enum class AttrKind : uint8_t { None, Script, ScriptType, Style, URL, Srcset };

// Sixteen bytes, aligned, so that contexts copy and compare as two machine words.
struct alignas(8) Context {
    static constexpr int kMaxTmplDepth = 8;

    State state = State::Text;
    Delim delim = Delim::None;
    UrlPart urlPart = UrlPart::None;
    JsCtx jsCtx = JsCtx::Regexp;
    Element element = Element::None;
    AttrKind attr = AttrKind::None;
    // Open "${" of JS template literals, each with its count of open braces.
    uint8_t tmplDepth = 0;
    uint8_t unused = 0;
    std::array<uint8_t, kMaxTmplDepth> braces{};

    bool operator==(const Context&) const = default;
    std::string describe() const;
};

static_assert(sizeof(Context) == 16);

// The context after the literal text s, starting in c. On a markup error (a quote in an
// attribute name, an unfinished escape at the end of a text...) the state is Error and
// *err says why.
Context afterText(Context c, std::string_view s, std::string* err);

// The context an action is escaped for: an action right after a tag name or "=" is an
// attribute name or an unquoted value.
Context nudge(Context c);
// The context after an action's output was inserted in c.
Context afterAction(Context c);
// Joins the end contexts of two branches; Error when they cannot be reconciled.
Context join(Context a, Context b);

bool isCommentState(State s);

}  // namespace qv::tmpl
