// DOCX and XLSX written by LibreOffice from HTML and from a ";" separated CSV: its numbering
// definitions, links, tables, shared strings, computed formula values and date formats.
#include <gtest/gtest.h>

#include "importers/docx.hpp"
#include "importers/xlsx_csv.hpp"
#include "unit/importers/office_fixtures.hpp"

namespace qv::importers::libreoffice_test {
namespace {

TEST(LibreOffice, DocxFromHtml) {
    // The input holds the awkward cases: lists nested inside items, a pipe inside a cell, a link
    // inside a cell and an empty last cell.
    const std::string docx = testing::libreOfficeMade("doc.html", R"HTML(<html><body>
<h1>Intro</h1>
<p><b>Hello</b> world and <a href="https://example.org/x">the site</a></p>
<ol><li>one</li><li>two<ol><li>inner</li></ol></li></ol>
<ul><li>first</li><li>second<ul><li>nested</li></ul></li></ul>
<table><tr><td>a</td><td>b|c</td></tr><tr><td><a href="https://example.org/t">cell link</a></td><td></td></tr></table>
</body></html>)HTML",
                                                      "docx:\"MS Word 2007 XML\"", "HTML (StarWriter)");
    auto md = DocxToMarkdown(docx);
    ASSERT_TRUE(md.ok()) << md.error().message;
    // Each ordered item is written as "1." whatever its position, nesting adds two spaces, and the
    // two lists follow each other without a blank line. The pipe in b|c is escaped so that it does
    // not split the cell.
    EXPECT_EQ(*md,
              "# Intro\n\n"
              "**Hello** world and [the site](https://example.org/x)\n\n"
              "1. one\n1. two\n  1. inner\n"
              "- first\n- second\n  - nested\n"
              "| a | b\\|c |\n| --- | --- |\n| [cell link](https://example.org/t) |  |");
}

TEST(LibreOffice, XlsxFromSemicolonCsv) {
    // The decimal comma matters: 1,5 has to load as a number for =B2*2 to give 3.
    const std::string xlsx = testing::libreOfficeMade("data.csv", "name;value;date\nx;1,5;2024-03-15\ny;=B2*2;\n",
                                                      "xlsx", "CSV:59,34,76,1,3/5,1031");
    auto csv = XlsxToCsv(xlsx);
    ASSERT_TRUE(csv.ok()) << csv.error().message;
    // The empty third field of the last row leaves no trailing comma.
    EXPECT_EQ(*csv, "name,value,date\nx,1.5,2024-03-15\ny,3\n");
}

}  // namespace
}  // namespace qv::importers::libreoffice_test
