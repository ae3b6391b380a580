// DOCX to Markdown on documents written by python-docx, list numbering and links added through
// its XML layer as word processors write them; broken archives built by hand.
#include <gtest/gtest.h>

#include "importers/docx.hpp"
#include "unit/importers/office_fixtures.hpp"

namespace qv::importers::docx_test {
namespace {

using testing::pythonMade;
using testing::zipOf;

// Helpers the scripts share: a hyperlink run and a numbered paragraph, as word processors write them.
const std::string kDocxPrelude = R"PY(
import docx
from docx.oxml import OxmlElement, parse_xml
from docx.oxml.ns import qn, nsdecls
from docx.opc.constants import RELATIONSHIP_TYPE as RT
d = docx.Document()
def link(par, text, url):
    rid = d.part.relate_to(url, RT.HYPERLINK, is_external=True)
    h = OxmlElement('w:hyperlink'); h.set(qn('r:id'), rid)
    r = OxmlElement('w:r'); t = OxmlElement('w:t'); t.text = text; r.append(t); h.append(r)
    par._p.append(h)
def numbered(text, num_id, level, style=None):
    p = d.add_paragraph(text, style=style)
    pPr = p._p.get_or_add_pPr()
    pPr.append(parse_xml('<w:numPr %s><w:ilvl w:val="%d"/><w:numId w:val="%d"/></w:numPr>' % (nsdecls('w'), level, num_id)))
    return p
)PY";

std::string markdownOf(const std::string& body) {
    auto md = DocxToMarkdown(pythonMade(kDocxPrelude + body + "\nd.save(out)\n"));
    EXPECT_TRUE(md.ok()) << (md.ok() ? "" : md.error().message);
    return md.ok() ? *md : std::string();
}

TEST(Docx, HeadingsAndParagraphs) {
    EXPECT_EQ(markdownOf(R"PY(
d.add_heading('Intro', 1)
d.add_paragraph('Body text.')
d.add_heading('Top', 0)
d.add_paragraph('Seven', style='Heading 7')
d.add_paragraph('')
d.add_paragraph('End')
)PY"),
              "# Intro\n\nBody text.\n\n# Top\n\nSeven\n\n\nEnd");
}

TEST(Docx, EmphasisKeepsItsSpacesOutsideTheMarkers) {
    EXPECT_EQ(markdownOf(R"PY(
p = d.add_paragraph()
p.add_run('Hello ').bold = True
p.add_run('world')
p = d.add_paragraph()
p.add_run('a')
p.add_run('   ').bold = True
r = p.add_run(' it '); r.italic = True
r = p.add_run('both'); r.bold = True; r.italic = True
r = p.add_run('off'); r.bold = False
)PY"),
              "**Hello** world\n\na    *it* ***both***off");
}

TEST(Docx, BreaksAndTabsInDocumentOrder) {
    EXPECT_EQ(markdownOf(R"PY(
from docx.enum.text import WD_BREAK
p = d.add_paragraph()
r = p.add_run('line one')
r.add_break()
r.add_text('line two')
r.add_tab()
r.add_text('after tab')
r.add_break(WD_BREAK.PAGE)
r.add_text('same line')
)PY"),
              "line one\nline two\tafter tabsame line");
}

TEST(Docx, LinksKeepTheirTargetsAlsoInTables) {
    EXPECT_EQ(markdownOf(R"PY(
p = d.add_paragraph('See ')
link(p, 'the site', 'https://example.org/x')
p = d.add_paragraph()
link(p, '  ', 'https://example.org/bare')
t = d.add_table(rows=1, cols=1)
link(t.cell(0, 0).paragraphs[0], 'cell link', 'https://example.org/c')
)PY"),
              "See [the site](https://example.org/x)\n\n[https://example.org/bare](https://example.org/bare)\n\n"
              "| [cell link](https://example.org/c) |\n| --- |");
}

TEST(Docx, ListsFollowNumberingDefinitionsThenTheStyleName) {
    EXPECT_EQ(markdownOf(R"PY(
numbering = d.part.numbering_part.element
numbering.append(parse_xml('<w:abstractNum %s w:abstractNumId="90"><w:lvl w:ilvl="0"><w:numFmt w:val="decimal"/></w:lvl><w:lvl w:ilvl="1"><w:numFmt w:val="bullet"/></w:lvl><w:lvl w:ilvl="3"><w:numFmt w:val="lowerLetter"/></w:lvl></w:abstractNum>' % nsdecls('w')))
numbering.append(parse_xml('<w:abstractNum %s w:abstractNumId="91"><w:lvl w:ilvl="0"><w:numFmt w:val="none"/></w:lvl></w:abstractNum>' % nsdecls('w')))
numbering.append(parse_xml('<w:num %s w:numId="90"><w:abstractNumId w:val="90"/></w:num>' % nsdecls('w')))
numbering.append(parse_xml('<w:num %s w:numId="91"><w:abstractNumId w:val="91"/></w:num>' % nsdecls('w')))
numbered('one', 90, 0)
numbered('nested', 90, 1)
numbered('deep', 90, 3)
numbered('plain', 91, 0, style='List Number')
numbered('by style', 77, 0, style='List Number')
numbered('bullet by style', 77, 0, style='List Bullet')
d.add_paragraph('after')
)PY"),
              "1. one\n  - nested\n    1. deep\n- plain\n1. by style\n- bullet by style\nafter");
}

// Lists made through paragraph styles, as python-docx and word processors write them: the style
// (or one it is based on) carries the numbering, numbering.xml says bullet or number.
TEST(Docx, ListsFollowTheParagraphStyleNumbering) {
    EXPECT_EQ(markdownOf(R"PY(
from docx.enum.style import WD_STYLE_TYPE
styles = d.styles
steps = styles.add_style('Steps', WD_STYLE_TYPE.PARAGRAPH); steps.base_style = styles['List Number']
points = styles.add_style('Numbered Points', WD_STYLE_TYPE.PARAGRAPH); points.base_style = styles['List Bullet']
def own_numpr(p, xml):
    p._p.get_or_add_pPr().append(parse_xml('<w:numPr %s>%s</w:numPr>' % (nsdecls('w'), xml)))
d.add_paragraph('Intro')
d.add_paragraph('apples', style='List Bullet')
d.add_paragraph('pears', style='List Bullet')
own_numpr(d.add_paragraph('nested', style='List Bullet'), '<w:ilvl w:val="1"/>')
d.add_paragraph('first', style='List Number')
d.add_paragraph('second', style='List Number')
d.add_paragraph('step', style='Steps')
d.add_paragraph('point', style='Numbered Points')
own_numpr(d.add_paragraph('taken out', style='List Bullet'), '<w:numId w:val="0"/>')
d.add_paragraph('after')
)PY"),
              "Intro\n\n- apples\n- pears\n  - nested\n1. first\n1. second\n1. step\n- point\ntaken out\n\nafter");
}

TEST(Docx, TablesPadRowsAndEscapeBars) {
    EXPECT_EQ(markdownOf(R"PY(
t = d.add_table(rows=2, cols=2)
t.cell(0, 0).text = 'a'
t.cell(0, 1).text = 'b'
t.cell(1, 0).text = 'c'
row = t.rows[1]._tr
row.remove(row.tc_lst[1])
t.cell(0, 0).add_paragraph('  more   words ')
d.add_paragraph('x|y')
t2 = d.add_table(rows=1, cols=1)
t2.cell(0, 0).text = 'p|q'
)PY"),
              "| a more words | b |\n| --- | --- |\n| c |  |\n\nx|y\n\n| p\\|q |\n| --- |");
}

TEST(Docx, EmptyDocument) {
    EXPECT_EQ(markdownOf("d.add_paragraph('')\nd.add_paragraph('   ')\n"), "(empty document)");
}

TEST(Docx, RefusesWhatIsNoDocument) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;  // prefix
    } cases[] = {
        {"no archive", "%PDF-1.4\n1 0 obj <<>> endobj\n", std::string(kNotDocx)},
        {"empty", "", std::string(kNotDocx)},
        {"zip without the part", zipOf({{"word/other.xml", "<x/>"}}), std::string(kNotDocx)},
        {"bad xml", zipOf({{"word/document.xml", "<w:document><w:body><w:p>"}}), "parse document.xml: "},
    };
    for (const auto& c : cases) {
        auto md = DocxToMarkdown(c.bytes);
        ASSERT_FALSE(md.ok()) << c.name << ": " << *md;
        EXPECT_TRUE(md.error().message.starts_with(c.error)) << c.name << ": " << md.error().message;
    }
}

TEST(Docx, LoadsNoExternalEntity) {
    auto md = DocxToMarkdown(zipOf({{"word/document.xml",
                                     "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                                     "<document><body><p><r><t>&x;</t></r></p></body></document>"}}));
    ASSERT_TRUE(md.ok()) << md.error().message;
    EXPECT_EQ(*md, "&x;");  // left as it stands, never read
}

TEST(Docx, UnprefixedAndForeignPrefixesReadByLocalName) {
    auto md = DocxToMarkdown(zipOf({{"word/document.xml",
                                     "<x:document xmlns:x=\"urn:w\"><x:body><x:p><x:pPr><x:pStyle x:val=\"heading 2\"/>"
                                     "</x:pPr><x:r><x:t>Two</x:t></x:r></x:p><x:sectPr><x:p><x:r><x:t>skip</x:t></x:r>"
                                     "</x:p></x:sectPr></x:body></x:document>"}}));
    ASSERT_TRUE(md.ok()) << md.error().message;
    EXPECT_EQ(*md, "## Two");
}

}  // namespace
}  // namespace qv::importers::docx_test
