#include "chat/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "chat/policy.hpp"

namespace qv::chat {

namespace {

constexpr int kOptions = CMARK_OPT_HARDBREAKS | CMARK_OPT_TABLE_PREFER_STYLE_ATTRIBUTES;
constexpr const char* kExtensions[] = {"table", "strikethrough", "autolink", "tasklist"};

// The converter adds and removes its extensions' special characters in a process-wide table
// around every inline parse, so two parses at once would lose each other's strikethrough.
std::mutex& parseMutex() {
    static std::mutex mu;
    return mu;
}

struct ParserFree {
    void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
    void operator()(cmark_node* n) const { cmark_node_free(n); }
};

// The converter-failure form: the text as written with "<" escaped, cleaned.
std::string escapedText(std::string_view markdown) {
    std::string out;
    out.reserve(markdown.size());
    for (char c : markdown) {
        if (c == '<') {
            out += "&lt;";
        } else {
            out += c;
        }
    }
    return SanitizeChatHTML(out);
}

// Calls f(node, type) on every link and image of the document, in document order.
template <class F>
void eachLink(cmark_node* doc, F&& f) {
    cmark_iter* it = cmark_iter_new(doc);
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
        if (ev != CMARK_EVENT_ENTER) continue;
        cmark_node* n = cmark_iter_get_node(it);
        const cmark_node_type type = cmark_node_get_type(n);
        if (type == CMARK_NODE_LINK || type == CMARK_NODE_IMAGE) f(n, type);
    }
    cmark_iter_free(it);
}

// Links and images the policy would refuse lose their element here, keeping their text: the
// safe renderer would otherwise write them with an empty address, which the policy keeps.
void unwrapRefusedLinks(cmark_node* doc) {
    std::vector<cmark_node*> refused;
    eachLink(doc, [&](cmark_node* n, cmark_node_type type) {
        const char* url = cmark_node_get_url(n);
        const std::string_view u = url ? url : "";
        const bool ok = type == CMARK_NODE_LINK ? ChatLinkAllowed(u) : ChatImageAllowed(u);
        if (!ok) refused.push_back(n);
    });
    for (cmark_node* n : refused) {
        while (cmark_node* child = cmark_node_first_child(n)) cmark_node_insert_before(n, child);
        cmark_node_unlink(n);
        cmark_node_free(n);
    }
}

// The bytes of every link and image address and title, each reference use counted again: what
// the rendering spends on them at the least.
size_t addressBytes(cmark_node* doc) {
    size_t total = 0;
    eachLink(doc, [&](cmark_node* n, cmark_node_type) {
        for (const char* s : {cmark_node_get_url(n), cmark_node_get_title(n)})
            if (s) total += std::strlen(s);
    });
    return total;
}

}  // namespace

void InitMarkdown() {
    static std::once_flag once;
    std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

bool TooManyTableCells(std::string_view md) {
    // A table runs to the next blank line and every row takes the header's width, so a block
    // counts (widest line's pipes + 1) x (its lines). Over-counting only costs formatting.
    size_t total = 0;
    size_t widest = 0, lines = 0;
    bool piped = false;
    auto endBlock = [&] {
        if (piped) total += (widest + 1) * lines;
        widest = lines = 0;
        piped = false;
    };
    size_t pos = 0;
    while (pos <= md.size()) {
        size_t end = md.find('\n', pos);
        if (end == std::string_view::npos) end = md.size();
        const std::string_view line = md.substr(pos, end - pos);
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
            endBlock();
        } else {
            size_t pipes = 0;
            for (char c : line) pipes += c == '|';
            if (pipes > 0) piped = true;
            widest = std::max(widest, pipes);
            ++lines;
        }
        if (total > kMaxTableCells) return true;
        pos = end + 1;
    }
    endBlock();
    return total > kMaxTableCells;
}

std::string RenderMarkdown(std::string_view markdown) {
    InitMarkdown();
    if (TooManyTableCells(markdown)) return escapedText(markdown);
    std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(kOptions));
    if (!parser) return escapedText(markdown);
    for (const char* name : kExtensions) {
        cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
        if (!ext || !cmark_parser_attach_syntax_extension(parser.get(), ext)) return escapedText(markdown);
    }
    std::unique_ptr<cmark_node, NodeFree> doc;
    {
        std::lock_guard lock(parseMutex());
        cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
        doc.reset(cmark_parser_finish(parser.get()));
    }
    if (!doc) return escapedText(markdown);
    unwrapRefusedLinks(doc.get());
    if (addressBytes(doc.get()) > kMaxRenderedBytes) return escapedText(markdown);
    char* html = cmark_render_html(doc.get(), kOptions, cmark_parser_get_syntax_extensions(parser.get()));
    if (!html) return escapedText(markdown);
    std::string out(html);
    std::free(html);
    if (out.size() > kMaxRenderedBytes) return escapedText(markdown);
    return out;
}

std::string RenderAndSanitize(std::string_view markdown) { return SanitizeChatHTML(RenderMarkdown(markdown)); }

}  // namespace qv::chat
