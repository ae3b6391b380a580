/*
 * Copies text with markup characters replaced by references. One function settles the fate of a
 * single byte (replace, remove or leave) and the append loop acts on the answer; the form that
 * returns a string wraps that loop. Bytes from 0x80 up match no case, so UTF-8 sequences pass
 * through whole.
 */
#include "util/html_escape.hpp"

namespace qv::text {

namespace {

// The replacement for c, or nullptr when it stays as it is; *drop when it goes altogether.
const char* replacement(char c, const HtmlEscape& how, bool* drop) {
    switch (c) {
        case '&':
            return how.keepAmpersands ? nullptr : "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            return "&#34;";
        case '\'':
            return "&#39;";
        case '\0':
            switch (how.nul) {
                case HtmlEscape::Nul::Keep:
                    // Keep leaves the switch rather than returning, so dropControls can still
                    // remove the NUL further down.
                    break;
                case HtmlEscape::Nul::Character:
                    return "\xEF\xBF\xBD";
                case HtmlEscape::Nul::Reference:
                    return "&#xfffd;";
            }
            break;
        default:
            break;
    }
    // Comes before the control check: with both options on, '\v' is written as "&#11;" and not
    // dropped.
    if (how.unquotedAttribute) {
        switch (c) {
            case '\t':
                return "&#9;";
            case '\n':
                return "&#10;";
            case '\v':
                return "&#11;";
            case '\f':
                return "&#12;";
            case '\r':
                return "&#13;";
            case ' ':
                return "&#32;";
            case '+':
                return "&#43;";
            case '=':
                return "&#61;";
            case '`':
                return "&#96;";
            default:
                break;
        }
    }
    if (how.dropControls) {
        // Where char is signed, bytes from 0x80 up are negative; without the cast they would pass
        // the < 0x20 test and be dropped.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') || u == 0x7f) *drop = true;
    }
    return nullptr;
}

}  // namespace

void appendHtmlEscaped(std::string& out, std::string_view s, HtmlEscape how) {
    // Copies runs of ordinary bytes at once; most values need no escaping at all.
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        bool drop = false;
        const char* rep = replacement(s[i], how, &drop);
        if (!rep && !drop) continue;
        out.append(s, run, i - run);
        if (rep) out += rep;
        // For "a<b" the stop at i = 1 writes "a" and "&lt;" and sets run to 2; the append after
        // the loop then writes "b".
        run = i + 1;
    }
    out.append(s, run, s.size() - run);
}

std::string htmlEscaped(std::string_view s, HtmlEscape how) {
    std::string out;
    out.reserve(s.size());
    appendHtmlEscaped(out, s, how);
    return out;
}

}  // namespace qv::text
