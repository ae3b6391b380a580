// Chat Markdown to stored HTML on any text. The output, read back by an HTML5 parse independent
// of the renderer and its policy, holds only the chat policy's elements, no event handler, no
// address with a scheme other than http, https or mailto, and no image but a chat attachment
// download or a remote one; raw HTML in the text never becomes markup (every "<" of the output
// opens one of the policy's tags), the size stays bounded, and cleaning the output again
// changes nothing.
#include <gumbo.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "chat/markdown.hpp"
#include "chat/policy.hpp"
#include "fuzz_check.hpp"
#include "html/policy.hpp"
#include "unit/html/dom_check.hpp"

namespace {

bool attachmentDownload(std::string_view src) {
    constexpr std::string_view prefix = "/api/chat/attachments/";
    if (src.substr(0, prefix.size()) != prefix || src.size() == prefix.size()) return false;
    return std::all_of(src.begin() + prefix.size(), src.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool lowerLetter(char c) { return c >= 'a' && c <= 'z'; }

// The sanitiser writes text with "<" escaped and tags in lower case.
void checkTagStarts(const std::string& out) {
    for (size_t i = out.find('<'); i != std::string::npos; i = out.find('<', i + 1)) {
        const size_t name = i + 1 < out.size() && out[i + 1] == '/' ? i + 2 : i + 1;
        QV_FUZZ_CHECK(name < out.size() && lowerLetter(out[name]), "a '<' that opens no tag in: " + out);
    }
}

void checkTree(const std::string& out) {
    const auto& allowed = qv::chat::chatPolicy().allowedElements();
    const std::set<std::string> elements(allowed.begin(), allowed.end());
    GumboOptions opts = kGumboDefaultOptions;
    opts.fragment_context = GUMBO_TAG_DIV;
    GumboOutput* tree = gumbo_parse_with_options(&opts, out.data(), out.size());
    std::vector<const GumboNode*> todo{tree->root};
    std::string bad;
    while (!todo.empty() && bad.empty()) {
        const GumboNode* n = todo.back();
        todo.pop_back();
        if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
        const GumboElement& el = n->v.element;
        const std::string tag = el.tag == GUMBO_TAG_UNKNOWN ? "?" : gumbo_normalized_tagname(el.tag);
        if (n != tree->root) {
            if (el.tag_namespace != GUMBO_NAMESPACE_HTML || n->type == GUMBO_NODE_TEMPLATE || !elements.count(tag))
                bad = "element " + tag;
            for (unsigned i = 0; i < el.attributes.length && bad.empty(); ++i) {
                const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
                const std::string name = a->name;
                const std::string value = a->value;
                if (name.rfind("on", 0) == 0) bad = "handler " + name;
                if (name == "href" || name == "src" || name == "cite") {
                    const std::string scheme = qv::htmltest::schemeOf(value);
                    if (!scheme.empty() && scheme != "http" && scheme != "https" && scheme != "mailto")
                        bad = tag + "." + name + " scheme " + scheme;
                }
                if (tag == "img" && name == "src" && !qv::htmltest::remoteImageURL(value) && !attachmentDownload(value))
                    bad = "local image " + value;
            }
        }
        for (unsigned i = 0; i < el.children.length; ++i)
            todo.push_back(static_cast<const GumboNode*>(el.children.data[i]));
    }
    gumbo_destroy_output(&opts, tree);
    QV_FUZZ_CHECK(bad.empty(), bad + " in: " + out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in = qv::fuzz::bytes(data, size);
    const std::string out = qv::chat::RenderAndSanitize(in);
    // The renderer caps its own output; the policy adds a rel to each link on top.
    QV_FUZZ_CHECK(out.size() <= 2 * qv::chat::kMaxRenderedBytes, "output out of proportion");
    checkTagStarts(out);
    checkTree(out);
    QV_FUZZ_CHECK(qv::chat::SanitizeChatHTML(out) == out, "cleaning the output again changed it: " + out);
    return 0;
}
