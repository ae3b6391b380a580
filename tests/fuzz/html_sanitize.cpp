// The HTML sanitiser with both mail policies on any markup. Its output, read back by an
// independent HTML5 check, holds only what the mail rules allow, also after a second
// cleaning; a third cleaning changes nothing; and the output stays in proportion to the input.
// srcset values are checked candidate by candidate, the way a browser reads them (the
// unit tests' check looks for schemes anywhere in the value, which an allowed URL such as
// "http://h/?javascript:" or a descriptor the browser drops can hold).
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "html/html.hpp"
#include "html/policy.hpp"
#include "unit/html/dom_check.hpp"

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string unescape(std::string_view s) {
    static const std::pair<std::string_view, char> kRefs[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}};
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        bool ref = false;
        for (const auto& [text, c] : kRefs) {
            if (s.compare(i, text.size(), text) == 0) {
                out += c;
                i += text.size() - 1;
                ref = true;
                break;
            }
        }
        if (!ref) out += s[i];
    }
    return out;
}

bool srcsetSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The candidate URLs of a srcset value: a run of non-space characters (trailing commas end
// the candidate), then descriptors up to a comma outside parentheses.
std::vector<std::string> srcsetURLs(std::string_view v) {
    std::vector<std::string> urls;
    size_t i = 0;
    while (i < v.size()) {
        while (i < v.size() && (srcsetSpace(v[i]) || v[i] == ',')) ++i;
        size_t start = i;
        while (i < v.size() && !srcsetSpace(v[i])) ++i;
        std::string url(v.substr(start, i - start));
        bool ended = !url.empty() && url.back() == ',';
        while (!url.empty() && url.back() == ',') url.pop_back();
        if (!url.empty()) urls.push_back(url);
        for (int depth = 0; !ended && i < v.size(); ++i) {
            if (v[i] == '(') ++depth;
            else if (v[i] == ')' && depth > 0) --depth;
            else if (v[i] == ',' && depth == 0) break;
        }
    }
    return urls;
}

// Walks the sanitiser's own output form, in which text holds no "<" and every attribute is
// written as name="value" with no '"' in the value, and checks every srcset value.
void checkSrcsets(const std::string& out, bool noImages) {
    size_t i = out.find('<');
    while (i != std::string::npos) {
        size_t end = out.find_first_of(" >", i);
        QV_FUZZ_CHECK(end != std::string::npos, "unclosed tag in: " + out);
        while (out[end] == ' ') {
            size_t eq = out.find("=\"", end);
            size_t close = eq == std::string::npos ? eq : out.find('"', eq + 2);
            QV_FUZZ_CHECK(close != std::string::npos, "attribute without a quoted value in: " + out);
            if (out.compare(end + 1, eq - end - 1, "srcset") == 0) {
                for (const std::string& url :
                     srcsetURLs(unescape(std::string_view(out).substr(eq + 2, close - eq - 2)))) {
                    std::string scheme = qv::htmltest::schemeOf(url);
                    const std::string what = url + " in: " + out;
                    QV_FUZZ_CHECK(scheme.empty() || scheme == "http" || scheme == "https" || scheme == "mailto", what);
                    if (noImages) QV_FUZZ_CHECK(!qv::htmltest::remoteImageURL(url), what);
                    if (!qv::htmltest::remoteImageURL(url)) QV_FUZZ_CHECK(qv::htmltest::localAttachment(url), what);
                }
            }
            end = close + 1;
            QV_FUZZ_CHECK(end < out.size(), "unclosed tag in: " + out);
        }
        QV_FUZZ_CHECK(out[end] == '>', "unclosed tag in: " + out);
        i = out.find('<', end);
    }
}

void checkClean(const std::string& out, bool noImages) {
    auto bad = qv::htmltest::mailViolations(out, {noImages});
    std::erase_if(
        bad, [](const std::string& b) { return b.rfind("srcset scheme", 0) == 0 || b.rfind("remote srcset", 0) == 0; });
    QV_FUZZ_CHECK(bad.empty(), bad.front() + " in: " + out);
    checkSrcsets(out, noImages);
    QV_FUZZ_CHECK(lower(out).find("<script") == std::string::npos, out);
}

void checkPolicy(const qv::html::Policy& policy, bool noImages, std::string_view in, const std::string& out) {
    // A forced link target adds some 40 bytes to a 4-byte "<a>"; escaping 5 to a byte.
    QV_FUZZ_CHECK(out.size() <= 16 * in.size() + 4096, "output out of proportion to the input");
    checkClean(out, noImages);
    std::string again = qv::html::Sanitize(policy, out);
    checkClean(again, noImages);
    QV_FUZZ_CHECK(qv::html::Sanitize(policy, again) == again, "cleaning twice is not stable: " + again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = qv::fuzz::bytes(data, size);
    checkPolicy(qv::html::mailPolicy(), false, in, qv::html::sanitizeMail(in));
    checkPolicy(qv::html::mailPolicyNoImages(), true, in, qv::html::safeHTMLNoImages(in));

    static const std::vector<qv::html::InlineImageRef> refs = {{"<img1@x>", 7}, {"img10@x", 8}};
    std::string withCID = qv::html::safeHTMLWithCID(in, refs);
    checkClean(withCID, false);
    return 0;
}
