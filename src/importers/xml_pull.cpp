/*
 * Cuts a stream of XML bytes into tags and text runs and hands them to the subclass through onTag
 * and onText. feed passes what it has to scan, which reports how far it got; the unfinished rest
 * waits in pending_ and is put before the next bytes. finish must come last, since it delivers
 * what still waits and checks that depth_, the count of open elements, is back at zero.
 */
#include "importers/xml_pull.hpp"

#include <cstdint>

#include "util/text.hpp"

namespace qv::importers {

namespace {

// Text with its references decoded; an unknown entity stays as written.
void appendDecoded(std::string& out, std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // CR LF and a lone CR both become one LF. A CR written as "&#13;" takes the reference
        // branch below and stays a CR.
        if (c == '\r') {
            out += '\n';
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
            continue;
        }
        if (c != '&') {
            out += c;
            continue;
        }
        const size_t semi = s.find(';', i);
        // With no semicolon within 12 bytes the ampersand counts as plain text. Only that one
        // character is consumed, so a reference right after it is still decoded.
        if (semi == std::string_view::npos || semi - i > 12) {
            out += c;
            continue;
        }
        const std::string_view name = s.substr(i + 1, semi - i - 1);
        if (name == "amp") out += '&';
        else if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (name.size() > 1 && name[0] == '#') {
            uint32_t cp = 0;
            bool ok = true;
            const bool hex = name[1] == 'x';
            for (char d : name.substr(hex ? 2 : 1)) {
                int v = d >= '0' && d <= '9'                            ? d - '0'
                        : hex && (d | 0x20) >= 'a' && (d | 0x20) <= 'f' ? (d | 0x20) - 'a' + 10
                                                                        : -1;
                // Testing cp before it is multiplied keeps the sum inside 32 bits: at most
                // 0x10FFFF * 16 + 15. For "&#x41;" cp goes 4, then 65, which is "A".
                if (v < 0 || cp > 0x10FFFF) {
                    ok = false;
                    break;
                }
                cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
            }
            // The loop tests cp only before each digit, so a last digit that takes it over the
            // range is caught here, as is "&#x;" with no digits. Both stay as written.
            if (!ok || cp > 0x10FFFF || name.size() == (hex ? 2u : 1u)) {
                out += s.substr(i, semi - i + 1);
            } else {
                text::appendUTF8(out, cp);
            }
        } else {
            out += s.substr(i, semi - i + 1);
        }
        i = semi;
    }
}

std::string_view localOf(std::string_view name) {
    const size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The slash ends a name too, so "br/" yields "br".
bool isNameEnd(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/' || c == '>'; }

// The value of the attribute with that local name inside a tag's attribute text.
}  // namespace

// The value comes back as written, references not decoded, and is a view into attrs. In ` r="A1"
// t='s'/` a search for "t" reads r, jumps past its closing quote, then returns "s"; the slash of
// an empty-element tag is skipped like a blank.
std::string_view xmlAttrOf(std::string_view attrs, std::string_view local) {
    size_t i = 0;
    while (i < attrs.size()) {
        while (i < attrs.size() &&
               (attrs[i] == ' ' || attrs[i] == '\t' || attrs[i] == '\n' || attrs[i] == '\r' || attrs[i] == '/'))
            ++i;
        const size_t nameStart = i;
        while (i < attrs.size() && attrs[i] != '=' && attrs[i] != ' ') ++i;
        const std::string_view name = attrs.substr(nameStart, i - nameStart);
        while (i < attrs.size() && attrs[i] != '"' && attrs[i] != '\'') ++i;
        if (i >= attrs.size()) break;
        // The value ends at the same kind of quote that opened it, so it may contain the other
        // kind.
        const char q = attrs[i++];
        const size_t end = attrs.find(q, i);
        if (end == std::string_view::npos) break;
        if (localOf(name) == local) return attrs.substr(i, end - i);
        i = end + 1;
    }
    return {};
}

// CDATA goes through untouched: "&lt;" inside it stays four characters.
void XmlPull::appendText(std::string& out, std::string_view text, bool raw) {
    if (raw) out.append(text);
    else appendDecoded(out, text);
}

// Everything before the returned offset has been delivered and must not be passed in again; the
// caller keeps the rest. With last set nothing more will come, so an unfinished construct is an
// error instead of a reason to wait.
Result<size_t> XmlPull::scan(std::string_view xml, bool last) {
    size_t i = 0;
    const size_t n = xml.size();
    while (i < n) {
        const size_t lt = xml.find('<', i);
        // Text runs to the next tag; without one it may go on in the next chunk.
        if (lt == std::string_view::npos && !last) return i;
        const size_t textEnd = lt == std::string_view::npos ? n : lt;
        if (textEnd > i) onText(xml.substr(i, textEnd - i), false);
        if (lt == std::string_view::npos) return n;
        // The text before this tag has already gone to onText, so an incomplete tag returns its
        // own start and not that of the text, which would otherwise be delivered twice.
        const size_t start = lt;
        i = lt + 1;
        // "![CDATA[" is the longest opening to tell apart.
        if (!last && n - i < 8) return start;
        if (xml.substr(i, 3) == "!--") {
            const size_t end = xml.find("-->", i + 3);
            if (end == std::string_view::npos) {
                if (!last) return start;
                return Error("XML syntax error: unterminated comment");
            }
            i = end + 3;
            continue;
        }
        if (xml.substr(i, 8) == "![CDATA[") {
            const size_t end = xml.find("]]>", i + 8);
            if (end == std::string_view::npos) {
                if (!last) return start;
                return Error("XML syntax error: unterminated CDATA section");
            }
            onText(xml.substr(i + 8, end - i - 8), true);
            i = end + 3;
            continue;
        }
        if (i < n && (xml[i] == '?' || xml[i] == '!')) {
            const size_t end = xml.find('>', i);
            if (end == std::string_view::npos) {
                if (!last) return start;
                return Error("XML syntax error: unterminated declaration");
            }
            i = end + 1;
            continue;
        }
        // A tag: find its end outside quoted values.
        size_t j = i;
        // Holds the open quote character, or 0 outside a value, so the ">" in `<a v="x>y">` does
        // not end the tag.
        char quote = 0;
        while (j < n && (quote || xml[j] != '>')) {
            if (quote && xml[j] == quote) quote = 0;
            else if (!quote && (xml[j] == '"' || xml[j] == '\'')) quote = xml[j];
            ++j;
        }
        if (j >= n) {
            if (!last) return start;
            return Error("XML syntax error: unterminated tag");
        }
        std::string_view tag = xml.substr(i, j - i);
        i = j + 1;
        const bool closing = !tag.empty() && tag[0] == '/';
        if (closing) tag.remove_prefix(1);
        // Read from the last character of the tag, as in `c r="A1"/`. Such a tag leaves depth_
        // alone, because no end tag will follow to lower it.
        const bool selfClosing = !closing && !tag.empty() && tag.back() == '/';
        size_t nameEnd = 0;
        while (nameEnd < tag.size() && !isNameEnd(tag[nameEnd])) ++nameEnd;
        if (nameEnd == 0) return Error("XML syntax error: element without a name");
        const std::string_view name = localOf(tag.substr(0, nameEnd));
        const std::string_view attrs = tag.substr(nameEnd);
        if (closing) {
            // Counted before onTag is called, so the subclass never receives an end tag for which
            // no element is open.
            if (--depth_ < 0) return Error("XML syntax error: unexpected closing tag");
        } else if (!selfClosing) {
            ++depth_;
        }
        if (Status st = onTag(name, attrs, closing, selfClosing); !st) return st.error();
    }
    return n;
}

Status XmlPull::feed(std::string_view chunk) {
    // With nothing waiting, the chunk is scanned where it lies and only its unfinished tail is
    // copied.
    if (pending_.empty()) {
        auto used = scan(chunk, false);
        if (!used) return used.error();
        pending_.assign(chunk.substr(*used));
        // A tail of 300 bytes is scanned again once pending_ holds 600. Until then tags completed
        // by newer chunks wait as well, so a feed may return without having delivered anything.
        rescanAt_ = 2 * pending_.size();
        return {};
    }
    pending_.append(chunk);
    // An incomplete tail is scanned again only once it has doubled, so a huge comment or text
    // costs linear time however small the chunks.
    if (pending_.size() < rescanAt_) return {};
    auto used = scan(pending_, false);
    if (!used) return used.error();
    // Erased only after the scan, because the views given to onTag and onText point into pending_.
    pending_.erase(0, *used);
    rescanAt_ = 2 * pending_.size();
    return {};
}

Status XmlPull::finish() {
    // The tail may still hold complete tags that feed put off, so this call can reach the subclass
    // and return its errors.
    auto used = scan(pending_, true);
    if (!used) return used.error();
    pending_.clear();
    // Catches input that ends between tags, such as "<a><b></b>", where each tag is complete but
    // depth_ is still 1.
    if (depth_ != 0) return Error("XML syntax error: element not closed");
    return {};
}

}  // namespace qv::importers
