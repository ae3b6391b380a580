// Reading the header block of a raw message source: the block itself, and the sender and
// subject the spam re-score needs.
#include <optional>
#include <string>
#include <string_view>

#include "mail/sync/body_fetch.hpp"
#include "util/text.hpp"

namespace qv::mail::sync {

namespace {

bool rawIsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view rawTrim(std::string_view s) {
    while (!s.empty() && (rawIsBlank(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (rawIsBlank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// Inside a comment: steps over one character of it (a quoted pair as a whole), keeping count of
// the nesting.
void rawCommentStep(char c, size_t& i, int& depth) {
    if (c == '\\') ++i;
    else if (c == '(') ++depth;
    else if (c == ')') --depth;
}

// The first value of each wanted field, unfolded; none when a header line is malformed (no
// colon, an empty or blank-holding name, a continuation before any field).
struct rawFields {
    std::optional<std::string> from, subject;
};

std::optional<rawFields> rawReadFields(std::string_view block) {
    rawFields out;
    std::string* current = nullptr;  // the field being unfolded, when it is one we keep
    bool any = false;
    size_t pos = 0;
    while (pos < block.size()) {
        size_t nl = block.find('\n', pos);
        std::string_view line = block.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? block.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        if (rawIsBlank(line.front())) {
            if (!any) return std::nullopt;
            if (current) {
                std::string_view more = rawTrim(line);
                if (!more.empty()) {
                    if (!current->empty()) current->push_back(' ');
                    current->append(more);
                }
            }
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        const std::string_view name = line.substr(0, colon);
        for (char c : name)
            if (rawIsBlank(c)) return std::nullopt;
        any = true;
        current = nullptr;
        std::optional<std::string>* slot = nullptr;
        if (text::equalFoldASCII(name, "From")) slot = &out.from;
        if (text::equalFoldASCII(name, "Subject")) slot = &out.subject;
        if (slot && !slot->has_value()) {
            *slot = std::string(rawTrim(line.substr(colon + 1)));
            current = &**slot;
        }
    }
    return out;
}

// The addr-spec of one address of a list ("Name <a@b>", "a@b (comment)"); empty when none.
std::string rawAddrSpec(std::string_view seg) {
    std::string plain;  // the segment without comments and quoted display text outside <>
    bool inQuote = false;
    int depth = 0;
    size_t lt = std::string_view::npos, gt = std::string_view::npos;
    for (size_t i = 0; i < seg.size(); ++i) {
        const char c = seg[i];
        if (inQuote) {
            if (c == '\\' && i + 1 < seg.size()) {
                plain.push_back(seg[++i]);
                continue;
            }
            if (c == '"') inQuote = false;
            plain.push_back(c);
            continue;
        }
        if (depth > 0) {
            rawCommentStep(c, i, depth);
            continue;
        }
        if (c == '"') inQuote = true;
        else if (c == '(') {
            ++depth;
            continue;
        } else if (c == '<' && lt == std::string_view::npos) lt = i;
        else if (c == '>' && lt != std::string_view::npos && gt == std::string_view::npos) gt = i;
        plain.push_back(c);
    }
    std::string_view addr;
    std::string inner;
    if (lt != std::string_view::npos) {
        if (gt == std::string_view::npos) return {};
        inner = std::string(rawTrim(seg.substr(lt + 1, gt - lt - 1)));
        // An obsolete route ("@a,@b:local@host") goes.
        if (!inner.empty() && inner.front() == '@') {
            const size_t colon = inner.find(':');
            inner = colon == std::string::npos ? std::string() : inner.substr(colon + 1);
        }
        addr = inner;
    } else {
        addr = rawTrim(plain);
    }
    if (addr.find('@') == std::string_view::npos || addr.front() == '@' || addr.back() == '@') return {};
    for (char c : addr)
        if (rawIsBlank(c)) return {};
    return std::string(addr);
}

// The first address of an address list (groups' members count as addresses); empty when the
// first entry does not read.
std::string rawFirstAddress(std::string_view list) {
    bool inQuote = false;
    int depth = 0;
    bool angle = false;
    size_t start = 0;
    for (size_t i = 0; i <= list.size(); ++i) {
        const bool end = i == list.size();
        const char c = end ? ',' : list[i];
        if (!end) {
            if (inQuote) {
                if (c == '\\') ++i;
                else if (c == '"') inQuote = false;
                continue;
            }
            if (depth > 0) {
                rawCommentStep(c, i, depth);
                continue;
            }
            if (c == '"') {
                inQuote = true;
                continue;
            }
            if (c == '(') {
                ++depth;
                continue;
            }
            if (c == '<') {
                angle = true;
                continue;
            }
            if (c == '>') {
                angle = false;
                continue;
            }
            if (angle) continue;
            if (c == ':') {  // a group's display name
                start = i + 1;
                continue;
            }
        }
        if (c == ',' || c == ';') {
            const std::string_view seg = rawTrim(list.substr(start, i - start));
            start = i + 1;
            if (seg.empty()) continue;
            return rawAddrSpec(seg);
        }
    }
    return {};
}

}  // namespace

std::string_view rawHeaderBlock(std::string_view source) {
    if (size_t p = source.find("\r\n\r\n"); p != std::string_view::npos) return source.substr(0, p);
    if (size_t p = source.find("\n\n"); p != std::string_view::npos) return source.substr(0, p);
    return source;
}

FromAndSubject parsedFromAndSubject(std::string_view source) {
    auto fields = rawReadFields(source);
    if (!fields) return {};
    FromAndSubject out;
    if (fields->from) out.From = rawFirstAddress(*fields->from);
    if (fields->subject) out.Subject = *fields->subject;
    return out;
}

}  // namespace qv::mail::sync
