// Byte-level fallback: recovers the two bodies from messages the MIME reader rejects.
// Iterative with an explicit stack and a depth cap, so crafted nesting cannot exhaust
// the C++ stack.
#include "mail/mime/body_detail.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::mail::mime::detail {
namespace {

// Strips the whole run of '\r', so that CRLF and LF input compare alike against boundaries and
// header lines.
std::string_view fb_stripCR(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The line that starts at `pos`, without its '\n'; moves `pos` to the next one, or past the
// end after the last, so `while (pos <= s.size())` also visits an empty last line.
std::string_view fb_takeLine(std::string_view s, size_t& pos) {
    size_t nl = s.find('\n', pos);
    std::string_view line = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // The s.size() + 1 is what ends the callers' loops. For "a\n" the lines are "a" and then "" at
    // pos 2, after which pos is 3. Callers must not pass a pos beyond the size, since substr would
    // throw.
    pos = nl == std::string_view::npos ? s.size() + 1 : nl + 1;
    return line;
}

bool fb_allSpace(std::string_view s) { return text::trimSpace(s).empty(); }

// One part's own outcome: a leaf's bodies, or a multipart's parts to walk.
struct FbStep {
    ManualBodies bodies;
    std::vector<std::string> parts;
    bool multipart = false;
};

// Looks at one level only: a multipart's children come back as raw strings for manualWalkPart to
// examine, which keeps the walk free of recursion.
FbStep fb_examine(std::string_view raw) {
    FbStep step;
    std::string_view header, body;
    manualSplitPart(raw, &header, &body);
    MediaType mt = parseMediaType(manualHeader(header, "content-type"));
    std::string t = mt.typeOk ? text::toLowerASCII(text::trimSpace(mt.type)) : std::string();
    if (text::startsWith(t, "multipart/")) {
        const std::string* boundary = mt.param("boundary");
        // Without a boundary the parts cannot be told apart, so the trimmed body becomes the text.
        // Malformed parameters end here too, because parseMediaType then leaves params empty.
        if (!boundary || boundary->empty()) {
            step.bodies.text = text::trimSpace(body);
            return step;
        }
        step.multipart = true;
        step.parts = manualSplitMultipart(body, *boundary);
        return step;
    }
    if (text::startsWith(t, "text/")) {
        // The transfer encoding must be undone first: the charset describes the bytes beneath it.
        std::string decoded = manualDecodeTransfer(body, manualHeader(header, "content-transfer-encoding"));
        if (const std::string* cs = mt.param("charset"); cs && !cs->empty())
            decoded = manualDecodeCharset(decoded, *cs);
        // Text subtypes other than html, such as text/calendar, fill the text body.
        if (t == "text/html") step.bodies.html = std::move(decoded);
        else step.bodies.text = std::move(decoded);
        return step;
    }
    log::printf(
        "[sync] parseEmailBodyManual: skipping non-text part {} ({} bytes) \u2014 attachments not recovered by fallback parser",
        text::quote(t), body.size());
    return step;
}

}  // namespace

// Both results are views into raw and must not outlive it. With no blank line, all of raw is
// header and the body is empty.
void manualSplitPart(std::string_view raw, std::string_view* header, std::string_view* body) {
    if (size_t i = raw.find("\r\n\r\n"); i != std::string_view::npos) {
        *header = raw.substr(0, i);
        *body = raw.substr(i + 4);
    } else if (size_t j = raw.find("\n\n"); j != std::string_view::npos) {
        *header = raw.substr(0, j);
        *body = raw.substr(j + 2);
    } else {
        *header = raw;
        *body = {};
    }
}

std::string manualHeader(std::string_view header, std::string_view name) {
    const std::string want = text::toLowerASCII(name);
    std::string out;
    // Tells whether the latest header line was the wanted one, so folded lines join their own
    // header. "Content-Type: multipart/mixed;" followed by " boundary=x" gives "multipart/mixed;
    // boundary=x".
    bool matched = false;
    size_t pos = 0;
    while (pos <= header.size()) {
        std::string_view line = fb_stripCR(fb_takeLine(header, pos));
        if (line.empty()) continue;
        if (line[0] == ' ' || line[0] == '\t') {
            if (matched) {
                out += ' ';
                out += text::trimSpace(line);
            }
            continue;
        }
        size_t colon = line.find(':');
        matched = colon != std::string_view::npos && colon > 0 && text::toLowerASCII(line.substr(0, colon)) == want;
        if (matched) out += text::trimSpace(line.substr(colon + 1));
    }
    return out;
}

std::vector<std::string> manualSplitMultipart(std::string_view body, std::string_view boundary) {
    const std::string delim = "--" + std::string(boundary);
    const std::string closing = delim + "--";
    std::vector<std::string> parts;
    std::string cur;
    bool open = false;
    size_t pos = 0;
    while (pos <= body.size()) {
        std::string_view line = fb_takeLine(body, pos);
        std::string_view cmp = fb_stripCR(line);
        // The whole line must match, so with boundary "b" a nested "--bc" line stays part of the
        // content.
        if (cmp == delim) {
            if (open) parts.push_back(std::move(cur));
            // A moved-from string has an unspecified value; clear() makes it surely empty for the
            // next part.
            cur.clear();
            open = true;
            continue;
        }
        // Drops the preamble. As this test precedes the closing one, a closing line before the
        // first delimiter ends nothing.
        if (!open) continue;
        if (text::startsWith(cmp, closing)) {
            parts.push_back(std::move(cur));
            // Whatever follows the closing delimiter is ignored.
            return parts;
        }
        // Appends `line`, not `cmp`: the '\r' stays, so the part keeps its own line endings for
        // manualSplitPart.
        cur.append(line);
        cur.push_back('\n');
    }
    // Reached when the closing delimiter is absent, as in a truncated message; what was gathered
    // still counts as the last part.
    if (open && !cur.empty()) parts.push_back(std::move(cur));
    return parts;
}

std::string manualDecodeTransfer(std::string_view body, std::string_view encoding) {
    const std::string enc = text::toLowerASCII(text::trimSpace(encoding));
    if (enc == "base64") {
        // Wrapped base64 is joined into one run before decoding. If it still does not decode, the
        // body is returned as it came.
        std::string compact;
        compact.reserve(body.size());
        for (char c : body)
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact.push_back(c);
        if (auto dec = decodeBase64Strict(compact)) return *dec;
        return std::string(body);
    }
    if (enc == "quoted-printable") {
        bool failed = false;
        std::string out = decodeQuotedPrintable(body, &failed);
        // Text decoded before a bad escape is kept. The raw body is returned when the fault comes
        // before any output.
        if (!failed || !out.empty()) return out;
        return std::string(body);
    }
    return std::string(body);
}

std::string manualDecodeCharset(std::string_view data, std::string_view charset) {
    if (charset.empty() || text::equalFoldASCII(charset, "utf-8") || text::equalFoldASCII(charset, "us-ascii"))
        return std::string(data);
    bool hadError = false;
    auto out = convertToUTF8(charset, data, &hadError);
    // An unknown charset leaves the bytes unconverted rather than losing the body.
    if (!out) return std::string(data);
    if (!hadError || !out->empty()) return *out;
    return std::string(data);
}

ManualBodies manualWalkPart(std::string_view raw) {
    // One frame per multipart being walked, with that multipart's own first-found bodies,
    // so each level stops exactly when its own two bodies are set.
    struct Frame {
        std::vector<std::string> parts;
        size_t next = 0;
        ManualBodies found;
    };
    FbStep top = fb_examine(raw);
    if (!top.multipart) return top.bodies;
    std::vector<Frame> stack;
    stack.push_back(Frame{std::move(top.parts), 0, {}});
    // The first non-empty body wins: a later part cannot replace it, and an empty one does not
    // count as found.
    auto merge = [](ManualBodies& into, const ManualBodies& from) {
        if (into.text.empty() && !from.text.empty()) into.text = from.text;
        if (into.html.empty() && !from.html.empty()) into.html = from.html;
    };
    while (true) {
        // Fetched anew on each turn, because pop_back destroys the frame and push_back may move
        // it.
        Frame& f = stack.back();
        const bool done = (!f.found.text.empty() && !f.found.html.empty()) || f.next >= f.parts.size();
        if (done) {
            // Moved out before pop_back destroys the frame that holds it.
            ManualBodies result = std::move(f.found);
            stack.pop_back();
            if (stack.empty()) return result;
            // Take an alternative with text/plain and then a related part holding text/html: the
            // inner frame hands up the HTML, it joins the text already found, and the outer frame
            // is done.
            merge(stack.back().found, result);
            continue;
        }
        const std::string& part = f.parts[f.next++];
        if (fb_allSpace(part)) continue;
        FbStep step = fb_examine(part);
        if (!step.multipart) {
            merge(f.found, step.bodies);
            continue;
        }
        // With 64 frames on the stack a further multipart is dropped, but its siblings are still
        // read.
        if (static_cast<int>(stack.size()) >= kMaxNestingDepth) continue;  // too deep: not followed
        stack.push_back(Frame{std::move(step.parts), 0, {}});
    }
}

}  // namespace qv::mail::mime::detail
