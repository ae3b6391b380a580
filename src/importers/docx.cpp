/*
 * Converts the main part of a word-processing archive to Markdown. DocxToMarkdown first loads the
 * side parts: relationships give link targets, numbering and styles fill one Definitions. It then
 * walks the body's direct children in order and lets writePara or writeTable append to a single
 * output string. Text is built bottom up, from runs to paragraphs to table cells, and Ctx carries
 * the loaded lookups down read-only. A side part that is absent leaves its lookup empty, but one
 * that cannot be read stops the conversion with the reader's error.
 */
#include "importers/docx.hpp"

#include <optional>
#include <unordered_map>

#include "importers/xml.hpp"
#include "importers/zip_input.hpp"

namespace qv::importers {

namespace {

using Rels = std::unordered_map<std::string, std::string>;

// numId → level → whether that level is numbered ("bullet" and "none" are not).
using Numbering = std::unordered_map<std::string, std::unordered_map<std::string, bool>>;

// A paragraph style's own list properties and the style it is based on.
struct Style {
    std::string basedOn;
    // The flags record that the element was present, so an empty value still counts as set and
    // stops the search through the base styles in listPlace.
    bool hasNumId = false, hasIlvl = false;
    std::string numId, ilvl;
};

struct Definitions {
    Numbering numbering;
    std::unordered_map<std::string, std::string> styleLevel;  // style id → the level naming it
    std::unordered_map<std::string, Style> styles;            // by style id
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// An on/off property: on when present and its val is none of 0, off, false.
bool onOff(const pugi::xml_node& n) {
    if (!n) return false;
    const std::string v = lowerASCII(xml::attr(n, "val"));
    return v != "0" && v != "off" && v != "false";
}

Rels readRels(std::string_view bytes) {
    Rels rels;
    pugi::xml_document doc;
    // XML that does not parse gives no relationships rather than an error; paraText then points
    // links at "#".
    if (!xml::load(doc, bytes)) return rels;
    for (pugi::xml_node r = doc.document_element().first_child(); r; r = r.next_sibling()) {
        if (!xml::is(r, "Relationship") || !xml::hasAttr(r, "Id")) continue;
        rels[std::string(xml::attr(r, "Id"))] = std::string(xml::attr(r, "Target"));
    }
    return rels;
}

void readNumbering(std::string_view bytes, Definitions& defs) {
    Numbering& out = defs.numbering;
    pugi::xml_document doc;
    if (!xml::load(doc, bytes)) return;
    std::unordered_map<std::string, std::unordered_map<std::string, bool>> abstract;
    const pugi::xml_node root = doc.document_element();
    for (pugi::xml_node a = root.first_child(); a; a = a.next_sibling()) {
        if (!xml::is(a, "abstractNum")) continue;
        auto& levels = abstract[std::string(xml::attr(a, "abstractNumId"))];
        for (pugi::xml_node l = a.first_child(); l; l = l.next_sibling()) {
            if (!xml::is(l, "lvl")) continue;
            const std::string fmt = lowerASCII(xml::attr(xml::child(l, "numFmt"), "val"));
            // An empty format counts as not numbered, so such a level is written with "- ".
            levels[std::string(xml::attr(l, "ilvl"))] = fmt != "bullet" && fmt != "none" && !fmt.empty();
            // emplace keeps the first level that names a style; a later level naming the same one
            // is ignored.
            if (const pugi::xml_node linked = xml::child(l, "pStyle"))
                defs.styleLevel.emplace(std::string(xml::attr(linked, "val")), std::string(xml::attr(l, "ilvl")));
        }
    }
    // A second pass, so that a num element finds its abstractNum wherever the two stand in the
    // file. One that names an unknown definition gets no entry, and writePara then goes by the
    // style's name.
    for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
        if (!xml::is(n, "num")) continue;
        auto it = abstract.find(std::string(xml::attr(xml::child(n, "abstractNumId"), "val")));
        if (it != abstract.end()) out[std::string(xml::attr(n, "numId"))] = it->second;
    }
}

void readStyles(std::string_view bytes, Definitions& defs) {
    pugi::xml_document doc;
    if (!xml::load(doc, bytes)) return;
    for (pugi::xml_node s = doc.document_element().first_child(); s; s = s.next_sibling()) {
        if (!xml::is(s, "style") || xml::attr(s, "type") != "paragraph") continue;
        Style st;
        st.basedOn = xml::attr(xml::child(s, "basedOn"), "val");
        const pugi::xml_node numPr = xml::child(xml::child(s, "pPr"), "numPr");
        if (const pugi::xml_node id = xml::child(numPr, "numId")) st.hasNumId = true, st.numId = xml::attr(id, "val");
        if (const pugi::xml_node lvl = xml::child(numPr, "ilvl")) st.hasIlvl = true, st.ilvl = xml::attr(lvl, "val");
        // Plain assignment: of two styles with the same id, the later one wins.
        defs.styles[std::string(xml::attr(s, "styleId"))] = std::move(st);
    }
}

struct Ctx {
    // Both refer to locals of DocxToMarkdown, so a Ctx must not outlive that call.
    const Rels& rels;
    const Definitions& defs;
};

// Where a paragraph sits in a list: its own numbering properties first, then those of its style
// and the styles that one is based on. Numbering id "0" takes the paragraph out of any list.
struct ListPlace {
    std::string numId, ilvl;
};

// Collects the two properties separately, nearest source first: a paragraph that sets only ilvl 1,
// in a style that sets numId 5, gives {5, 1}. No value means the paragraph is not a list item.
std::optional<ListPlace> listPlace(const pugi::xml_node& props, const std::string& style, const Ctx& ctx) {
    const pugi::xml_node numPr = xml::child(props, "numPr");
    const pugi::xml_node ownId = xml::child(numPr, "numId"), ownLvl = xml::child(numPr, "ilvl");
    bool hasId = static_cast<bool>(ownId), hasLvl = static_cast<bool>(ownLvl);
    ListPlace place{std::string(xml::attr(ownId, "val")), std::string(xml::attr(ownLvl, "val"))};
    std::string at = style;
    // The depth limit ends the walk when styles are based on each other in a circle.
    for (int depth = 0; depth < 32 && !at.empty() && !(hasId && hasLvl); ++depth) {
        auto it = ctx.defs.styles.find(at);
        if (it == ctx.defs.styles.end()) break;
        if (!hasId && it->second.hasNumId) hasId = true, place.numId = it->second.numId;
        if (!hasLvl && it->second.hasIlvl) hasLvl = true, place.ilvl = it->second.ilvl;
        at = it->second.basedOn;
    }
    // A numPr without any numId still makes a list item, with an empty id.
    if (!numPr && !hasId) return std::nullopt;
    if (hasId && trim(place.numId) == "0") return std::nullopt;
    // With no level set anywhere, the level whose pStyle names this style is taken. The lookup
    // uses the paragraph's own style, not the ones it is based on.
    if (!hasLvl) {
        auto linked = ctx.defs.styleLevel.find(style);
        if (linked != ctx.defs.styleLevel.end()) place.ilvl = linked->second;
    }
    return place;
}

// A run's text in document order: t texts, line feeds for breaks (not page breaks) and cr, tabs.
std::string runRawText(const pugi::xml_node& run) {
    std::string out;
    for (pugi::xml_node c = run.first_child(); c; c = c.next_sibling()) {
        if (xml::is(c, "t")) out += c.child_value();
        else if (xml::is(c, "br") && xml::attr(c, "type") != "page") out += '\n';
        else if (xml::is(c, "cr")) out += '\n';
        else if (xml::is(c, "tab")) out += '\t';
    }
    return out;
}

// Emphasis markers around the run's text, its surrounding white space kept outside them.
std::string runText(const pugi::xml_node& run) {
    std::string text = runRawText(run);
    if (text.empty()) return text;
    const pugi::xml_node props = xml::child(run, "rPr");
    const bool bold = onOff(xml::child(props, "b"));
    const bool italic = onOff(xml::child(props, "i"));
    if (!bold && !italic) return text;
    const std::string_view core = trim(text);
    if (core.empty()) return text;  // white space alone stays white space
    // core is a view into text, so the pointer difference is the count of leading white space
    // bytes. A bold " hi " has lead 1 and becomes " **hi** "; markers next to inner spaces would
    // not read as emphasis in Markdown.
    const size_t lead = static_cast<size_t>(core.data() - text.data());
    const std::string marker = bold && italic ? "***" : bold ? "**" : "*";
    return text.substr(0, lead) + marker + std::string(core) + marker + text.substr(lead + core.size());
}

std::string paraText(const pugi::xml_node& p, const Ctx& ctx) {
    std::string out;
    // Direct child runs and hyperlinks make the text; other child elements add nothing.
    for (pugi::xml_node c = p.first_child(); c; c = c.next_sibling()) {
        if (xml::is(c, "r")) {
            out += runText(c);
        } else if (xml::is(c, "hyperlink")) {
            std::string label;
            for (pugi::xml_node r = c.first_child(); r; r = r.next_sibling())
                if (xml::is(r, "r")) label += runText(r);
            // A link without a known relationship gets "#" as its target, and one without visible
            // text shows the target as its label, so the brackets are not left empty.
            auto it = ctx.rels.find(std::string(xml::attr(c, "id")));
            const std::string target = it != ctx.rels.end() ? it->second : "#";
            std::string_view l = trim(label);
            out += "[" + std::string(l.empty() ? std::string_view(target) : l) + "](" + target + ")";
        }
    }
    return out;
}

int headingLevel(std::string_view style) {
    // trim returns a view into the temporary from lowerASCII, so it has to be copied into s within
    // this statement.
    std::string s(trim(lowerASCII(style)));
    if (s == "title") return 1;
    if (s == "subtitle") return 2;
    std::string_view rest = s;
    if (rest.starts_with("heading")) rest = trim(rest.substr(7));
    // A bare digit counts too: "Heading 2" and "2" both give 2. Zero tells writePara that the
    // style is no heading.
    if (!rest.empty() && rest[0] >= '1' && rest[0] <= '6') return rest[0] - '0';
    return 0;
}

void writePara(std::string& out, const pugi::xml_node& p, const Ctx& ctx) {
    const std::string text = paraText(p, ctx);
    if (trim(text).empty()) {
        out += '\n';
        return;
    }
    const pugi::xml_node props = xml::child(p, "pPr");
    const std::string style(xml::attr(xml::child(props, "pStyle"), "val"));
    // Headings are settled before lists, so a heading that also carries numbering stays a heading.
    if (int level = headingLevel(style)) {
        out += std::string(static_cast<size_t>(level), '#') + " " + text + "\n\n";
        return;
    }
    const std::optional<ListPlace> place = listPlace(props, style, ctx);
    if (!place) {
        out += text + "\n\n";
        return;
    }
    const std::string& ilvl = place->ilvl;
    // Indent depth, held to 0..2. Clamping after each digit also keeps a long digit string from
    // overflowing: "12" goes 1, 12, 2. Text with a non-digit in it counts as level 0.
    int level = 0;
    for (char c : ilvl) {
        if (c < '0' || c > '9') {
            level = 0;
            break;
        }
        level = level * 10 + (c - '0');
        if (level > 2) level = 2;
    }
    // A first guess from the style id, such as "ListNumber"; it stands only when the numbering
    // definitions have no entry for this id and level.
    bool ordered = lowerASCII(style).find("number") != std::string::npos;
    if (auto n = ctx.defs.numbering.find(place->numId); n != ctx.defs.numbering.end()) {
        // Looks up the level as written, not the clamped one: an item at level 5 is indented like
        // level 2 but keeps its own number or bullet setting. An empty level means "0".
        auto l = n->second.find(ilvl.empty() ? "0" : ilvl);
        if (l != n->second.end()) ordered = l->second;
    }
    // One line feed only, so that neighbouring items form one list; other blocks end in a blank
    // line.
    out += std::string(static_cast<size_t>(level) * 2, ' ') + (ordered ? "1. " : "- ") + text + "\n";
}

std::string cellText(const pugi::xml_node& tc, const Ctx& ctx) {
    // Pieces joined by one space; empty ones (the cell's properties, empty paragraphs) add none.
    std::string out;
    for (pugi::xml_node c = tc.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        std::string piece;
        // Only paragraphs give text here; a table nested in the cell adds nothing.
        if (xml::is(c, "p")) {
            const std::string raw = paraText(c, ctx);
            bool space = false;
            for (char ch : raw) {
                // A run of white space is only remembered and becomes one space before the next
                // visible character, so leading and trailing space vanish. Line breaks have to go
                // as well, since a Markdown table row is a single line.
                if (isSpace(ch)) {
                    space = true;
                    continue;
                }
                if (space && !piece.empty()) piece += ' ';
                space = false;
                piece += ch;
            }
        }
        if (piece.empty()) continue;
        if (!out.empty()) out += ' ';
        out += piece;
    }
    std::string escaped;
    for (char ch : out) {
        // A bare "|" would start a new column.
        if (ch == '|') escaped += '\\';
        escaped += ch;
    }
    return escaped;
}

void writeTable(std::string& out, const pugi::xml_node& tbl, const Ctx& ctx) {
    std::vector<std::vector<std::string>> rows;
    size_t cols = 0;
    for (pugi::xml_node tr = tbl.first_child(); tr; tr = tr.next_sibling()) {
        if (!xml::is(tr, "tr")) continue;
        std::vector<std::string> row;
        for (pugi::xml_node tc = tr.first_child(); tc; tc = tc.next_sibling())
            if (xml::is(tc, "tc")) row.push_back(cellText(tc, ctx));
        // The widest row sets the column count, and shorter rows are padded with empty cells
        // below.
        cols = std::max(cols, row.size());
        rows.push_back(std::move(row));
    }
    if (rows.empty()) return;
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].resize(cols);
        out += "| ";
        for (size_t j = 0; j < cols; ++j) out += (j ? " | " : "") + rows[i][j];
        out += " |\n";
        // Markdown needs a separator line after the header, so the first row always serves as the
        // header.
        if (i == 0) {
            out += "|";
            for (size_t j = 0; j < cols; ++j) out += " --- |";
            out += "\n";
        }
    }
    out += "\n";
}

}  // namespace

Result<std::string> DocxToMarkdown(std::string_view bytes) {
    auto zip = ZipInput::open(bytes);
    // Bytes that are no archive and an archive without the main part give the user the same
    // message.
    if (!zip || !zip->has("word/document.xml")) return Error(std::string(kNotDocx));
    auto document = zip->read("word/document.xml");
    if (!document) return document.error();
    Rels rels;
    // Two layers: the Result fails when the part cannot be read, while the value inside it may be
    // empty, which is accepted. The same holds for numbering and styles.
    auto relBytes = zip->read("word/_rels/document.xml.rels");
    if (!relBytes) return relBytes.error();
    if (*relBytes) rels = readRels(**relBytes);
    Definitions defs;
    auto numBytes = zip->read("word/numbering.xml");
    if (!numBytes) return numBytes.error();
    if (*numBytes) readNumbering(**numBytes, defs);
    auto styleBytes = zip->read("word/styles.xml");
    if (!styleBytes) return styleBytes.error();
    if (*styleBytes) readStyles(**styleBytes, defs);

    pugi::xml_document doc;
    // Dereferenced twice without a test; this relies on has() having found the part above.
    if (Status st = xml::load(doc, **document); !st) return st.error().wrap("parse document.xml");
    const Ctx ctx{rels, defs};
    std::string out;
    const pugi::xml_node body = xml::child(doc.document_element(), "body");
    for (pugi::xml_node n = body.first_child(); n; n = n.next_sibling()) {
        if (xml::is(n, "p")) writePara(out, n, ctx);
        else if (xml::is(n, "tbl")) writeTable(out, n, ctx);
    }
    std::string_view trimmed = trim(out);
    // A document with no text yields the placeholder, not an empty body.
    if (trimmed.empty()) return std::string(kEmptyDocument);
    return std::string(trimmed);
}

}  // namespace qv::importers
