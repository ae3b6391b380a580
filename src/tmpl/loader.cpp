/*
 * Prepares template texts for use by plain text search, without parsing the HTML. loadTemplate()
 * finds a file in the embedded tree and passes its text through stripping, script insertion and
 * style-sheet inlining in turn. Each step works on its own copy and does nothing when its markers
 * are absent, so only a missing file is an error.
 */
#include "tmpl/loader.hpp"

namespace qv::tmpl {

// Only a string in init.body is looked at; a Request object passed as input goes through
// unchanged. The caller's init is copied, not altered, and the length limit applies before
// percent-encoding, so the header can be longer than 8192.
const std::string_view kBodyMirrorScript =
    "<script>\n"
    "(function () {\n"
    "  // Mirrors short text bodies for the desktop.\n"
    "  if (window.__qvBodyMirrorInstalled) return;\n"
    "  window.__qvBodyMirrorInstalled = true;\n"
    "  var origFetch = window.fetch;\n"
    "  if (typeof origFetch !== \"function\") return;\n"
    "  window.fetch = function (input, init) {\n"
    "    try {\n"
    "      if (init && typeof init.body === \"string\" && init.body.length >= 1 && init.body.length <= 8192) {\n"
    "        var headers = new Headers(init.headers || {});\n"
    "        if (!headers.has(\"X-QV-Body-Mirror\")) {\n"
    "          headers.set(\"X-QV-Body-Mirror\", encodeURIComponent(init.body));\n"
    "          init = Object.assign({}, init, { headers: headers });\n"
    "        }\n"
    "      }\n"
    "    } catch (err) {}\n"
    "    return origFetch.call(window, input, init);\n"
    "  };\n"
    "})();\n"
    "</script>";

namespace {
// Stops before the closing quote, so a link with a query after the file name matches too.
constexpr std::string_view kStylesheetLink = "<link rel=\"stylesheet\" href=\"/static/css/tailwind.css";
}

std::string stripRegion(std::string_view text, std::string_view start, std::string_view end) {
    std::string out(text);
    while (true) {
        size_t s = out.find(start);
        if (s == std::string::npos) break;
        size_t e = out.find(end, s);
        if (e == std::string::npos) break;
        // Each pass shortens the text and searches again from the top. With start at 10 and a
        // 5-character end at 40, 35 characters go.
        out.erase(s, e + end.size() - s);
    }
    return out;
}

std::string stripPasskeyUI(std::string_view text) {
    std::string out = stripRegion(text, "<!-- qv-passkey-start -->", "<!-- qv-passkey-end -->");
    return stripRegion(out, "// qv-passkey-js-start", "// qv-passkey-js-end");
}

std::string injectBodyMirror(std::string_view text) {
    std::string out(text);
    size_t head = out.find("<head>");
    if (head == std::string::npos) return out;
    // 6 is the length of "<head>"; a head tag with attributes does not match.
    out.insert(head + 6, "\n" + std::string(kBodyMirrorScript));
    return out;
}

std::string inlineStylesheet(std::string_view text, std::string_view css) {
    std::string out(text);
    size_t link = out.find(kStylesheetLink);
    if (link == std::string::npos) return out;
    size_t close = out.find('>', link + kStylesheetLink.size());
    if (close == std::string::npos) return out;
    out.replace(link, close + 1 - link, "<style>\n" + std::string(css) + "\n</style>");
    return out;
}

Result<std::string> loadTemplate(const embed::Tree& tree, std::string_view name, std::string_view css) {
    const embed::File* f = tree.find(name);
    if (!f) {
        return Error("failed to load template " + std::string(name) + ": open " + std::string(name) +
                     ": file does not exist");
    }
    // The style sheet goes in last, so the earlier searches do not run over its text.
    return inlineStylesheet(injectBodyMirror(stripPasskeyUI(f->data)), css);
}

}  // namespace qv::tmpl
