// Pieces of the sanitiser that are tested on their own. Not for other modules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::html {
class Policy;
}

namespace qv::html::detail {

// Deepest element nesting handed to the parser; deeper start tags (and their end tags) are
// left out, as browsers stop nesting at about this depth. Without it the parser's scope
// checks make deep nests quadratic.
inline constexpr size_t kMaxNesting = 256;
// Open formatting elements (b, font, a …) handed to the parser at once; it copies all of them
// into every new block, so their number multiplies the size of the tree.
inline constexpr size_t kMaxOpenFormatting = 16;
// Copies of open formatting elements the parser may make over a whole text (at least; a
// quarter of the input size when that is more). Past it, open formatting elements are closed.
inline constexpr size_t kFormattingCopyBudget = 100000;

// `html` itself when no element nests deeper than `maxDepth` (as far as a tag scan can tell)
// and formatting elements stay within the limits above, else a copy in `scratch` without
// the start and end tags that would go past them (and with the end tags that close open
// formatting elements once their budget is spent).
std::string_view limitNesting(std::string_view html, size_t maxDepth, std::string& scratch);

// A URL attribute value as the browser reads it: leading and trailing controls and spaces
// gone, tabs and line breaks removed.
std::string normalizeURL(std::string_view value);
// The URL rules of `policy` for a link (`image` false) or an image source (`image` true).
bool urlAllowed(const Policy& policy, std::string_view value, bool image);
// A srcset value passes when every candidate URL passes urlAllowed.
bool srcSetAllowed(const Policy& policy, std::string_view value, bool image);

// A style value with the declarations removed that load resources, run code or take the
// element out of the flow; nothing when no declaration is left.
std::optional<std::string> filterStyle(std::string_view value);

// Appends `s` with & < > " ' written as character references and control characters
// other than white space left out.
void appendEscaped(std::string& out, std::string_view s);

}  // namespace qv::html::detail
