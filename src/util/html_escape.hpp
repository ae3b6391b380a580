// Escaping text for HTML: the five characters that can end text or a quoted attribute value
// ("&", "<", ">", '"', "'") become references, so one form serves both places. Options cover the
// places that need a little more or less. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace qv::text {

struct HtmlEscape {
    enum class Nul {
        Keep,       // passed through
        Character,  // U+FFFD written as its UTF-8 bytes
        Reference,  // "&#xfffd;"
    };
    Nul nul = Nul::Keep;
    // "&" stays as it is: the text already holds references (tag-stripped HTML).
    bool keepAmpersands = false;
    // C0 controls other than tab, LF, FF and CR, and DEL, are dropped (mail bodies).
    bool dropControls = false;
    // An unquoted attribute value: white space, "=", "+" and "`" too, as numeric references.
    bool unquotedAttribute = false;
};

void appendHtmlEscaped(std::string& out, std::string_view s, HtmlEscape how = {});
std::string htmlEscaped(std::string_view s, HtmlEscape how = {});

}  // namespace qv::text
