// The preview writers, byte for byte, and sheet bodies through them.
#include <gtest/gtest.h>

#include "importers/preview.hpp"
#include "notes/sheet_preview.hpp"
#include "unit/importers/office_fixtures.hpp"

namespace qv::importers::preview_test {
namespace {

const std::string kOpen = "<table class=\"qv-sheet-preview\" style=\"border-collapse:collapse;font-size:12px;\">";
const std::string kTd = "<td style=\"border:1px solid #e5e7eb;padding:2px 6px;white-space:nowrap\">";
const std::string kMore = "<tr><td colspan=\"64\" style=\"padding:2px 6px;color:#999\">";

std::string count(const std::string& html, const std::string& what) {
    size_t n = 0;
    for (size_t at = html.find(what); at != std::string::npos; at = html.find(what, at + 1)) ++n;
    return std::to_string(n);
}

TEST(Preview, CsvWriterGoldenBytes) {
    struct Case {
        std::string csv, html;
    } cases[] = {
        {"a,b\n\nc\n", kOpen + "<tr>" + kTd + "a</td>" + kTd + "b</td></tr><tr>" + kTd + "c</td></tr></table>"},
        {"x,\"1,5\"\r\n\"\"\n", kOpen + "<tr>" + kTd + "x</td>" + kTd + "1,5</td></tr></table>"},
        {"ab\"c,d\"e", kOpen + "<tr>" + kTd + "abc,de</td></tr></table>"},
        {"\"q\"\"\"\n<b>&'\n",
         kOpen + "<tr>" + kTd + "q&#34;</td></tr><tr>" + kTd + "&lt;b&gt;&amp;&#39;</td></tr></table>"},
        {"\"l1\nl2\"", kOpen + "<tr>" + kTd + "l1\nl2</td></tr></table>"},
        {"\n\n\r\n", kOpen + "</table>"},
    };
    for (const auto& c : cases) EXPECT_EQ(csvToPreviewTable(c.csv, 0), c.html) << c.csv;
    std::string many;
    for (int i = 0; i < 250; ++i) many += "r" + std::to_string(i) + "\n";
    const std::string html = csvToPreviewTable(many, 200);
    EXPECT_EQ(count(html, "<tr>"), "201");
    EXPECT_TRUE(html.ends_with(kMore + "&hellip;</td></tr></table>"));
    EXPECT_NE(html.find(">r199<"), std::string::npos);
    EXPECT_EQ(html.find(">r200<"), std::string::npos);
}

TEST(Preview, WorkbookWriterGoldenBytes) {
    EXPECT_EQ(rowsToPreviewTable({{"a", "<b>"}, {}, {"c"}}, 0),
              kOpen + "<tr>" + kTd + "a</td>" + kTd + "&lt;b&gt;</td></tr><tr></tr><tr>" + kTd + "c</td></tr></table>");
    EXPECT_EQ(rowsToPreviewTable({}, 200),
              kOpen + "<tr><td style=\"padding:2px 6px;color:#999\">(empty sheet)</td></tr></table>");
    EXPECT_EQ(
        rowsToPreviewTable({{"1"}, {"2"}, {"3"}}, 2),
        kOpen + "<tr>" + kTd + "1</td></tr><tr>" + kTd + "2</td></tr>" + kMore + "\xE2\x80\xA6</td></tr></table>");
}

TEST(Preview, SheetBodies) {
    auto empty = notes::sheetXlsxPreview("xlsx:b64:", 200);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, kEmptyPreviewTable);
    auto csvEmpty = notes::sheetXlsxPreview("", 200);
    ASSERT_TRUE(csvEmpty.ok());
    EXPECT_EQ(*csvEmpty, kEmptyPreviewTable);
    auto bad = notes::sheetXlsxPreview("xlsx:b64:!!", 200);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "malformed sheet body");
    auto notBook = notes::sheetXlsxPreview("xlsx:b64:UEsDBA==", 200);
    EXPECT_FALSE(notBook.ok());
    auto shortPrefix = notes::sheetXlsxPreview("xlsx:b64", 200);  // 8 characters: CSV text
    ASSERT_TRUE(shortPrefix.ok());
    EXPECT_NE(shortPrefix->find(">xlsx:b64<"), std::string::npos);

    const std::string b64 = testing::pythonMade(R"PY(
import base64, io, xlsxwriter
buf = io.BytesIO()
wb = xlsxwriter.Workbook(buf)
ws = wb.add_worksheet()
for r in range(250):
    ws.write_number(r, 0, r)
    ws.write_string(r, 1, '<b>')
wb.close()
open(out, 'w').write('xlsx:b64:' + base64.encodebytes(buf.getvalue()).decode())
)PY");
    auto book = notes::sheetXlsxPreview(b64, 200);
    ASSERT_TRUE(book.ok()) << book.error().message;
    EXPECT_EQ(count(*book, "<tr>"), "201");
    EXPECT_TRUE(book->ends_with(kMore + "\xE2\x80\xA6</td></tr></table>"));
    EXPECT_NE(book->find(kTd + "199</td>" + kTd + "&lt;b&gt;</td>"), std::string::npos);
}

}  // namespace
}  // namespace qv::importers::preview_test
