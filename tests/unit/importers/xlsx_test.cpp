// XLSX to CSV on workbooks written by openpyxl and xlsxwriter; the sheet limits on crafted ones.
#include <gtest/gtest.h>

#include "importers/preview.hpp"
#include "importers/sheet_scan.hpp"
#include "importers/xlsx_csv.hpp"
#include "importers/xlsx_reader.hpp"
#include "importers/zip_input.hpp"
#include "unit/importers/office_fixtures.hpp"

namespace qv::importers::xlsx_test {
namespace {

using testing::pythonMade;

// A failed conversion records a non-fatal failure and yields an empty string, so the caller's
// comparison fails too and the rest of its test still runs.
std::string csvOf(const std::string& bytes) {
    auto csv = XlsxToCsv(bytes);
    EXPECT_TRUE(csv.ok()) << (csv.ok() ? "" : csv.error().message);
    return csv.ok() ? *csv : std::string();
}

TEST(Xlsx, OpenpyxlInlineStringsFormatsAndTrailingRows) {
    const std::string book = pythonMade(R"PY(
import datetime, openpyxl
from openpyxl.styles import Font
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'First "one"'
ws.append(['a,b', 1.5, datetime.date(2024, 3, 15), '=1+2', ' lead', 'say "hi"'])
ws['B1'].number_format = '0.00'
ws['C1'].number_format = 'yyyy-mm-dd'
ws.append([])
ws.append(['x', None, None])
ws['A4'] = 0.125
ws['A4'].number_format = '0.0%'
ws['B4'] = 1234567.891
ws['B4'].number_format = '#,##0.00'
ws['C4'] = 0.1 + 0.2
for r in range(5, 10):
    ws.cell(row=r, column=1).font = Font(bold=True)
ws2 = wb.create_sheet('Second')
ws2['A1'] = 'not read'
wb.save(out)
)PY");
    // The formula field is empty because openpyxl stores `=1+2` without a calculated result. The
    // comma, the leading space and the quotes each force quoting. Row 2 stays as a blank line, and
    // the empty cells after `x` leave no trailing commas. Rows 5 to 9 carry only a font, so they
    // add no lines, and the second sheet does not appear.
    EXPECT_EQ(csvOf(book), "\"a,b\",1.50,2024-03-15,,\" lead\",\"say \"\"hi\"\"\"\n\nx\n12.5%,\"1,234,567.89\",0.3\n");
}

TEST(Xlsx, XlsxwriterSharedStringsCachedFormulasAndBooleans) {
    const std::string book = pythonMade(R"PY(
import xlsxwriter
wb = xlsxwriter.Workbook(out)
ws = wb.add_worksheet('Data')
ws.write_string(0, 0, 'name')
ws.write_string(0, 1, 'name')
ws.write_formula(0, 2, '=2*21', None, 42)
ws.write_boolean(1, 0, True)
ws.write_boolean(1, 1, False)
ws.write_number(1, 3, 0.05, wb.add_format({'num_format': '0%'}))
ws.write_number(2, 0, 12345.678, wb.add_format({'num_format': '0.00E+00'}))
ws.write_number(2, 1, 45366.5, wb.add_format({'num_format': 'yyyy-mm-dd hh:mm'}))
ws.write_number(2, 2, 3)
wb.close()
)PY");
    // Here the formula has a stored result, the 42 passed to `write_formula`, and that is what
    // comes out. C2 was never written, which gives the empty field before `5%`. In 45366.5 the
    // whole part is the day and the half is noon.
    EXPECT_EQ(csvOf(book), "name,name,42\nTRUE,FALSE,,5%\n1.23E+04,2024-03-15 12:00,3\n");
}

TEST(Xlsx, WorkbookWithoutSheetsAndBytesThatAreNone) {
    // Copies a good workbook entry by entry and cuts only the `<sheet>` elements, so the archive
    // and its other parts still open and the empty sheet list is the one thing left to fail on.
    const std::string noSheets = pythonMade(R"PY(
import io, openpyxl, re, zipfile
buf = io.BytesIO()
openpyxl.Workbook().save(buf)
src = zipfile.ZipFile(buf)
z = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED)
for item in src.infolist():
    data = src.read(item.filename)
    if item.filename == 'xl/workbook.xml':
        data = re.sub(rb'<sheet [^>]*/>', b'', data)
    z.writestr(item, data)
z.close()
)PY");
    auto none = XlsxToCsv(noSheets);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, "workbook has no sheets");
    // These bytes are no ZIP archive, so the failure comes from opening. Only the prefix is
    // compared, which leaves the wording after it free to change.
    auto junk = XlsxToCsv("%PDF-1.4");
    ASSERT_FALSE(junk.ok());
    EXPECT_TRUE(junk.error().message.starts_with("open xlsx: ")) << junk.error().message;
}

// A workbook around a sheet part written by hand (the broken cases).
std::string bookWithSheet(const std::string& sheetXml) {
    // Two details are exercised by every book built here: the quote in the sheet name, which error
    // messages show escaped as `S\"1`, and the `..` in the target, which must be resolved to reach
    // `xl/worksheets/s.xml`.
    return testing::zipOf({
        {"xl/workbook.xml",
         "<workbook xmlns:r=\"urn:r\"><sheets><sheet name=\"S&quot;1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"worksheets/../worksheets/s.xml\"/>"
         "</Relationships>"},
        {"xl/worksheets/s.xml", sheetXml},
    });
}

TEST(Xlsx, RowsAndCellsWithoutReferencesAndSheetLimits) {
    const std::string plain = bookWithSheet(
        "<worksheet><sheetData><row><c t=\"inlineStr\"><is><r><t>ri</t></r><r><t>ch</t></r></is></c><c><v>2</v></c>"
        "</row><row r=\"3\"><c r=\"C3\" t=\"e\"><v>#DIV/0!</v></c><c t=\"str\"><v>s</v></c></row></sheetData></worksheet>");
    // Missing references continue from the previous position: the first row is row 1 and its
    // second cell is B1. Row 3 leaves row 2 blank, C3 leaves two empty fields before it, and the
    // cell after C3 lands in D3. The two text runs join into `rich`.
    EXPECT_EQ(csvOf(plain), "rich,2\n\n,,#DIV/0!,s\n");

    {
        auto reader = XlsxReader::open(plain);
        ASSERT_TRUE(reader.ok());
        auto firstRows = reader->rows(reader->sheets().front(), 2);  // enough for a preview of one row
        ASSERT_TRUE(firstRows.ok());
        // The gap at row 2 counts towards the limit and arrives as an empty row, so row 3 is not
        // returned.
        EXPECT_EQ(*firstRows, (SheetRows{{"rich", "2"}, {}}));
        auto html = sheetRowsToHTML(*reader, 1);
        ASSERT_TRUE(html.ok());
        // The bytes are the UTF-8 ellipsis, which marks that rows were left out.
        EXPECT_NE(html->find("\xE2\x80\xA6"), std::string::npos);
        EXPECT_EQ(html->find("#DIV/0!"), std::string::npos);
    }

    // Opening must succeed even under tight limits, since they are applied when rows are read. The
    // message is returned so that each call can compare the sheet name in it.
    auto tooMany = [](const std::string& book, SheetLimits lim) {
        auto r = XlsxReader::open(book, lim);
        EXPECT_TRUE(r.ok());
        auto rows = r->rows(r->sheets().front());
        EXPECT_FALSE(rows.ok());
        EXPECT_TRUE(!rows.ok() && rows.error().is(ErrorKind::TooManyCells));
        return rows.ok() ? std::string() : rows.error().message;
    };
    // Each of the three calls breaks one limit and leaves room in the others. The book has four
    // cells against 3 here, then three rows against 2, then a row reaching column D against 2
    // columns.
    EXPECT_EQ(tooMany(plain, {.maxRows = 10, .maxColumns = 10, .maxCells = 3}),
              "read sheet \"S\\\"1\": too many cells");
    EXPECT_EQ(tooMany(plain, {.maxRows = 2, .maxColumns = 10, .maxCells = 100}),
              "read sheet \"S\\\"1\": too many cells");
    EXPECT_EQ(tooMany(plain, {.maxRows = 10, .maxColumns = 2, .maxCells = 100}),
              "read sheet \"S\\\"1\": too many cells");
    // Row 1048577 is one past the last row of the xlsx format. The sheet has a single cell, so it
    // is the index and not the amount of data that exceeds the default limits.
    const std::string farRow =
        bookWithSheet("<worksheet><sheetData><row r=\"1048577\"><c><v>1</v></c></row></sheetData></worksheet>");
    EXPECT_EQ(tooMany(farRow, {}), "read sheet \"S\\\"1\": too many cells");
    // XFE is column 16385, one past the format's last column, XFD.
    const std::string farCol =
        bookWithSheet("<worksheet><sheetData><row r=\"1\"><c r=\"XFE1\"><v>1</v></c></row></sheetData></worksheet>");
    EXPECT_EQ(tooMany(farCol, {}), "read sheet \"S\\\"1\": too many cells");
    auto broken = XlsxToCsv(bookWithSheet("<worksheet><sheetData><row>"));
    ASSERT_FALSE(broken.ok());
    EXPECT_TRUE(broken.error().message.starts_with("read sheet \"S\\\"1\": ")) << broken.error().message;
}

// Parts larger than the chunks they are inflated in: strings and cells cut anywhere read whole.
TEST(Xlsx, PartsLargerThanOneChunkAcrossEveryCut) {
    // The text needs escaping in XML, so chunk borders can fall inside entities as well as tags.
    // Each row has a different string, which makes the shared strings large along with the sheet.
    const std::string book = pythonMade(R"PY(
import xlsxwriter
wb = xlsxwriter.Workbook(out)
ws = wb.add_worksheet()
bold = wb.add_format({'bold': True})
for r in range(6000):
    ws.write_string(r, 0, 'a&b <%d> "q"' % r)
    ws.write_number(r, 1, r * 0.25)
    if r % 1000 == 0:
        ws.write_rich_string(r, 2, 'x', bold, 'y%d' % r)
wb.close()
)PY");
    std::string expected;
    for (int r = 0; r < 6000; ++r) {
        // Quarters are spelled without trailing zeros: row index 4 gives `1`, and 6 gives `1` plus
        // `.5`.
        const std::string n = r % 4 == 0 ? std::to_string(r / 4)
                                         : std::to_string(r / 4) + (r % 4 == 1   ? ".25"
                                                                    : r % 4 == 2 ? ".5"
                                                                                 : ".75");
        expected += "\"a&b <" + std::to_string(r) + "> \"\"q\"\"\"," + n;
        if (r % 1000 == 0) expected += ",xy" + std::to_string(r);
        expected += "\n";
    }
    EXPECT_EQ(csvOf(book), expected);

    // The sheet part fed in chunks of any size gives the cells the whole part gives.
    auto zip = ZipInput::open(book);
    ASSERT_TRUE(zip.ok());
    auto part = zip->read("xl/worksheets/sheet1.xml");
    ASSERT_TRUE(part.ok() && part->has_value());
    // Writes the scan down as one string of row references and cells with reference, type and
    // value, in the same format as `whole` below. One comparison then covers content and order,
    // and a scan error turns into text that cannot match.
    auto cellsOf = [&](size_t chunk) {
        std::string seen;
        SheetScanEvents events;
        events.row = [&](std::string_view ref) -> Status {
            seen += "|" + std::string(ref) + ":";
            return {};
        };
        events.cell = [&](ScannedCell& c) -> Status {
            seen += std::string(c.ref) + "=" + std::string(c.type) + "/" + c.value + ";";
            return {};
        };
        SheetScanner scanner(events);
        const std::string_view xml = **part;
        for (size_t at = 0; at < xml.size(); at += chunk)
            if (Status st = scanner.feed(xml.substr(at, chunk)); !st) return "error: " + st.error().message;
        if (Status st = scanner.finish(); !st) return "error: " + st.error().message;
        return seen;
    };
    std::string whole;
    ASSERT_TRUE(scanSheet(**part, {[&](std::string_view ref) -> Status {
                                       whole += "|" + std::string(ref) + ":";
                                       return {};
                                   },
                                   [&](ScannedCell& c) -> Status {
                                       whole += std::string(c.ref) + "=" + std::string(c.type) + "/" + c.value + ";";
                                       return {};
                                   }})
                    .ok());
    // Makes sure the reference scan reached the last row; otherwise two equally short traces would
    // pass as equal.
    EXPECT_NE(whole.find("|6000:A6000=s/"), std::string::npos);
    for (size_t chunk : {1u, 2u, 3u, 7u, 100u, 4096u}) EXPECT_EQ(cellsOf(chunk), whole) << chunk;
}

// Rows that go back to an index already passed, or come twice, read as a whole sheet would.
TEST(Xlsx, RowsOutOfOrderAndRepeated) {
    const std::string book = bookWithSheet(
        "<worksheet><sheetData><row r=\"3\"><c r=\"B3\" t=\"str\"><v>c</v></c></row>"
        "<row r=\"1\"><c r=\"A1\" t=\"str\"><v>a</v></c></row><row r=\"3\"><c t=\"str\"><v>d</v></c></row>"
        "</sheetData></worksheet>");
    // Rows are put in index order and the two parts of row 3 are merged. The cell without a
    // reference continues after B3, so `d` lands in C3.
    EXPECT_EQ(csvOf(book), "a\n\n,c,d\n");
    auto reader = XlsxReader::open(book);
    ASSERT_TRUE(reader.ok());
    // Streaming hands over rows as they are met and cannot go back to row 1 after row 3, so it
    // reports an error of its own kind for the same book that converts above.
    Status streamed =
        reader->forEachRow(reader->sheets().front(), [](uint64_t, std::vector<std::string>&) { return Status(); });
    ASSERT_FALSE(streamed.ok());
    EXPECT_TRUE(streamed.error().is(kRowsOutOfOrderKind)) << streamed.error().message;
    const std::string repeated = bookWithSheet(
        "<worksheet><sheetData><row r=\"2\"><c r=\"A2\" t=\"str\"><v>x</v></c></row>"
        "<row r=\"2\"><c t=\"str\"><v>y</v></c></row><row/><row><c t=\"str\"><v> </v></c></row></sheetData></worksheet>");
    // The second row 2 continues the first, so `y` lands in B2. The empty row and the one holding
    // only a space add no lines at the end.
    EXPECT_EQ(csvOf(repeated), "\nx,y\n");
}

// A preview reads no further than its rows: what is broken after them is never inflated or seen.
TEST(Xlsx, PreviewStopsAtItsRows) {
    std::string sheet = "<worksheet><sheetData>";
    for (int r = 1; r <= 250; ++r)
        sheet += "<row r=\"" + std::to_string(r) + "\"><c t=\"str\"><v>v" + std::to_string(r) + "</v></c></row>";
    // The sheet ends inside an unfinished cell after 250 good rows, well past the 200 the preview
    // asks for.
    const std::string book = bookWithSheet(sheet + "<row><c");
    auto reader = XlsxReader::open(book);
    ASSERT_TRUE(reader.ok());
    auto html = sheetRowsToHTML(*reader, 200);
    ASSERT_TRUE(html.ok()) << html.error().message;
    EXPECT_NE(html->find(">v200<"), std::string::npos);
    EXPECT_EQ(html->find(">v201<"), std::string::npos);
    EXPECT_NE(html->find("\xE2\x80\xA6"), std::string::npos);
    // The full conversion has to reach the broken end and fails there, which shows that the
    // preview succeeded only because it stopped early.
    auto csv = XlsxToCsv(book);
    ASSERT_FALSE(csv.ok());
    EXPECT_TRUE(csv.error().message.starts_with("read sheet \"S\\\"1\": XML syntax error")) << csv.error().message;
}

}  // namespace
}  // namespace qv::importers::xlsx_test
