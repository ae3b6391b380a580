#include <algorithm>
#include <cstddef>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "html/detail.hpp"

namespace qv::html::detail {

namespace {

bool nestIsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool nestIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Elements that never hold content, and elements that the parser closes by itself when a
// sibling starts; neither adds nesting.
bool nestAddsNoDepth(std::string_view n) {
    static constexpr std::string_view kNames[] = {
        "area",   "base",  "br",    "col",    "embed", "hr",       "img", "input", "link",   "meta",     "param",
        "source", "track", "wbr",   "keygen", "p",     "li",       "dt",  "dd",    "option", "optgroup", "tr",
        "td",     "th",    "tbody", "thead",  "tfoot", "colgroup", "rp",  "rt",    "image",
    };
    for (auto k : kNames)
        if (n == k) return true;
    return false;
}

// Formatting elements: the parser re-opens every unclosed one at each new block, so many open
// at once multiply the tree (each paragraph gets a copy of all of them).
bool nestIsFormatting(std::string_view n) {
    static constexpr std::string_view kNames[] = {"a",    "b", "big",   "code",   "em",     "font", "i",
                                                  "nobr", "s", "small", "strike", "strong", "tt",   "u"};
    for (auto k : kNames)
        if (n == k) return true;
    return false;
}

// Elements whose content is text up to their end tag.
bool nestIsRawText(std::string_view n) {
    return n == "script" || n == "style" || n == "textarea" || n == "title" || n == "xmp" || n == "iframe" ||
           n == "noembed" || n == "noframes";
}

struct NestTag {
    size_t begin = 0, end = 0;  // [begin, end) in the input, end past '>'
    std::string name;           // lower-cased
    bool closing = false;
};

// Reads the tag starting at html[i] == '<' (followed by a letter or "/" and a letter).
// Returns false when the input ends inside the tag.
bool nestReadTag(std::string_view h, size_t i, NestTag& t) {
    size_t n = h.size();
    t.begin = i;
    size_t p = i + 1;
    t.closing = h[p] == '/';
    if (t.closing) ++p;
    t.name.clear();
    while (p < n && !nestIsSpace(h[p]) && h[p] != '/' && h[p] != '>') {
        char c = h[p++];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        t.name += c;
    }
    // Attributes: quotes matter only for a value after "=".
    while (p < n) {
        char c = h[p];
        if (c == '>') {
            t.end = p + 1;
            return true;
        }
        if (c == '=') {
            ++p;
            while (p < n && nestIsSpace(h[p])) ++p;
            if (p < n && (h[p] == '"' || h[p] == '\'')) {
                size_t close = h.find(h[p], p + 1);
                if (close == std::string_view::npos) return false;
                p = close + 1;
            }
            continue;
        }
        ++p;
    }
    return false;
}

}  // namespace

std::string_view limitNesting(std::string_view h, size_t maxDepth, std::string& scratch) {
    std::vector<std::string> open;
    size_t openFormatting = 0;
    std::unordered_map<std::string, size_t> skipped;
    struct Edit {
        size_t begin, end;   // byte range to leave out
        std::string insert;  // text written in its place
    };
    std::vector<Edit> edits;
    size_t n = h.size(), i = 0;
    // Every start tag may make the parser copy each open formatting element once; past this
    // many copies the open ones are closed and no new ones are opened.
    const size_t cloneBudget = std::max<size_t>(kFormattingCopyBudget, n / 4);
    size_t clones = 0;
    bool formattingOff = false;
    NestTag t;
    while (i < n) {
        const void* lt = std::memchr(h.data() + i, '<', n - i);
        if (!lt) break;
        i = static_cast<size_t>(static_cast<const char*>(lt) - h.data());
        if (i + 1 >= n) break;
        char next = h[i + 1];
        if (next == '!') {
            size_t end = h.compare(i, 4, "<!--") == 0 ? h.find("-->", i + 4) : h.find('>', i + 2);
            if (end == std::string_view::npos) break;
            i = end + 1;
            continue;
        }
        if (!(nestIsAlpha(next) || (next == '/' && i + 2 < n && nestIsAlpha(h[i + 2])))) {
            ++i;
            continue;
        }
        if (!nestReadTag(h, i, t)) break;
        i = t.end;
        if (t.closing) {
            auto it = skipped.find(t.name);
            if (it != skipped.end() && it->second > 0) {
                --it->second;
                edits.push_back({t.begin, t.end, {}});
                continue;
            }
            for (size_t k = open.size(); k-- > 0;) {
                if (open[k] == t.name) {
                    for (size_t j = k; j < open.size(); ++j)
                        if (nestIsFormatting(open[j])) --openFormatting;
                    open.resize(k);
                    break;
                }
            }
            continue;
        }
        if (nestIsRawText(t.name)) {
            // Skip to the matching end tag; its content holds no markup.
            std::string endTag = "</" + t.name;
            size_t p = i;
            for (;;) {
                size_t q = h.find("</", p);
                if (q == std::string_view::npos) {
                    p = n;
                    break;
                }
                if (q + endTag.size() <= n) {
                    bool match = true;
                    for (size_t k = 2; k < endTag.size(); ++k) {
                        char c = h[q + k];
                        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                        if (c != endTag[k]) {
                            match = false;
                            break;
                        }
                    }
                    if (match) {
                        p = q;
                        break;
                    }
                }
                p = q + 2;
            }
            i = p;
            continue;
        }
        bool formatting = nestIsFormatting(t.name);
        if (!formatting) clones += openFormatting;
        if (clones > cloneBudget && openFormatting > 0) {
            std::string close;
            for (size_t k = open.size(); k-- > 0;) {
                if (!nestIsFormatting(open[k])) continue;
                close += "</" + open[k] + ">";
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
            }
            openFormatting = 0;
            formattingOff = true;
            edits.push_back({t.begin, t.begin, std::move(close)});
        }
        // A "/>" on an HTML element does not close it, so it still nests.
        if (nestAddsNoDepth(t.name)) continue;
        if (open.size() >= maxDepth || (formatting && (formattingOff || openFormatting >= kMaxOpenFormatting))) {
            ++skipped[t.name];
            edits.push_back({t.begin, t.end, {}});
            continue;
        }
        open.push_back(t.name);
        if (formatting) ++openFormatting;
    }
    if (edits.empty()) return h;
    scratch.clear();
    scratch.reserve(n);
    size_t pos = 0;
    for (const auto& e : edits) {
        scratch.append(h.substr(pos, e.begin - pos));
        scratch += e.insert;
        pos = e.end;
    }
    scratch.append(h.substr(pos));
    return scratch;
}

}  // namespace qv::html::detail
