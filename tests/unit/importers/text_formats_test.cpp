// CSV reading and writing, number formats, import titles and the extension table.
#include <gtest/gtest.h>

#include "importers/csv.hpp"
#include "importers/importable.hpp"
#include "importers/numfmt.hpp"

namespace qv::importers::text_formats_test {
namespace {

TEST(Csv, LazyReaderThenCanonicalWriter) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"a,b\r\n\r\n\nc\n", "a,b\nc\n"},
        {"a,\"b,c\",\"d\"\"e\"\n", "a,\"b,c\",\"d\"\"e\"\n"},
        {"ab\"c,d\n", "\"ab\"\"c\",d\n"},              // a quote inside an unquoted field is a character
        {"\"a\"b\",c\n", "\"a\"\"b\",c\n"},            // a lone quote inside quotes is kept
        {"\"open,\nstill\n", "\"open,\nstill\n\"\n"},  // unclosed: runs to the end
        {" lead,x\n", "\" lead\",x\n"},
        {"\xC2\xA0nbsp,\xE3\x80\x80wide\n", "\"\xC2\xA0nbsp\",\"\xE3\x80\x80wide\"\n"},
        {"\\.,a\\.\n", "\"\\.\",a\\.\n"},
        {"a,\n", "a,\n"},
        {"<b>&'\n", "<b>&'\n"},
        {"one\rtwo\n", "\"one\rtwo\"\n"},
        {"x,y,z\n1\n", "x,y,z\n1\n"},
    };
    for (const auto& c : cases) {
        auto out = NormalizeCsv(c.in);
        ASSERT_TRUE(out.ok()) << c.in;
        EXPECT_EQ(*out, c.out) << c.in;
    }
}

TEST(NumFmt, FormatsAsASpreadsheetShowsThem) {
    struct Case {
        std::string raw, code, out;
    } cases[] = {
        {"1.5", "0.00", "1.50"},
        {"1.005", "0.00", "1.01"},
        {"-1.5", "0.00", "-1.50"},
        {"0.1", "", "0.1"},
        {"0.30000000000000004", "General", "0.30000000000000004"},
        {"1E+22", "", "1e+22"},
        {"1234567.891", "#,##0.00", "1,234,567.89"},
        {"1234567", "#,##0", "1,234,567"},
        {"12345", "#,##0,\"K\"", "12K"},
        {"0.256", "0%", "26%"},
        {"0.25", "0.00%", "25.00%"},
        {"12345.678", "0.00E+00", "1.23E+04"},
        {"0.00012", "0.0E+00", "1.2E-04"},
        {"-5", "0.00;(0.00)", "(5.00)"},
        {"0", "0.00;(0.00);\"zero\"", "zero"},
        {"3", "[Red]0.0", "3.0"},
        {"3", "[$€-407] #,##0.00", "€ 3.00"},
        {"3", "0.0\" kg\"", "3.0 kg"},
        {"45366", "yyyy-mm-dd", "2024-03-15"},
        {"45366", "mm-dd-yy", "03-15-24"},
        {"45366", "d-mmm-yy", "15-Mar-24"},
        {"45366", "dddd, mmmm d", "Friday, March 15"},
        {"45366.75", "h:mm AM/PM", "6:00 PM"},
        {"45366.5", "hh:mm:ss", "12:00:00"},
        {"1.5", "[h]:mm:ss", "36:00:00"},
        {"0.000694444", "mm:ss", "01:00"},
        {"60", "yyyy-mm-dd", "1900-02-29"},
        {"61", "yyyy-mm-dd", "1900-03-01"},
        {"1", "yyyy-mm-dd", "1900-01-01"},
        {"45366.5", "hh:mm:ss.000", "12:00:00.000"},
        {"45366.5", "hh:mm:ss.000000000000000000000", "12:00:00.000"},  // at most milliseconds
        {"abc", "0.00", "abc"},
        {"007", "@", "007"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.raw, c.code), c.out) << c.raw << " " << c.code;
    EXPECT_EQ(FormatNumber("0", "yyyy-mm-dd", true), "1904-01-01");
    EXPECT_EQ(BuiltinNumFmt(14), "mm-dd-yy");
}

TEST(Importable, ExtensionsAndTitles) {
    struct Case {
        std::string name;
        const char* ext;
        bool importable;
    } cases[] = {
        {"a.md", ".md", true},     {"A.MD", ".md", true},     {"x.markdown", ".markdown", true},
        {"n.txt", ".txt", true},   {"w.docx", ".docx", true}, {"budget.2024.csv", ".csv", true},
        {"s.XLSX", ".xlsx", true}, {"report", "", false},     {"r.pdf", ".pdf", false},
        {"dir.d/file", "", false}, {".md", ".md", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fileExtension(c.name), c.ext) << c.name;
        EXPECT_EQ(importableType(c.name) != nullptr, c.importable) << c.name;
    }
    EXPECT_TRUE(importableType("b.csv")->sheet);
    EXPECT_FALSE(importableType("b.docx")->sheet);

    struct Title {
        std::string name, text, title;
    } titles[] = {
        {"p.md", "# Plans\nbody", "Plans"},
        {"p.md", "## Sub\n", "# Sub"},
        {"t.txt", "| a | b |\n| --- |\n- item\n\n  Real line  \n", "Real line"},
        {"notes.txt", "", "notes"},
        {"budget.2024.csv", "", "budget.2024"},
        {".md", "", "Imported note"},
        {"#.md", "#\n-\n", "#"},
        {"odd.txt", std::string(250, '\x95'), "odd"},  // only stray continuation bytes
    };
    for (const auto& t : titles) EXPECT_EQ(importTitle(t.name, t.text), t.title) << t.name;
    std::string euros;
    for (int i = 0; i < 100; ++i) euros += "\xE2\x82\xAC";
    const std::string cut = importTitle("e.txt", euros + "\n");
    EXPECT_EQ(cut.size(), 198u);
    EXPECT_EQ(cut, euros.substr(0, 198));
}

}  // namespace
}  // namespace qv::importers::text_formats_test
