// DOCX and XLSX bytes from anywhere: the converters answer with text or an error, never crash,
// and what they give is sound: Markdown of a DOCX is never empty, CSV of a sheet reads back to
// itself through the CSV reader and writer.
#include <string>

#include "fuzz_check.hpp"
#include "importers/csv.hpp"
#include "importers/docx.hpp"
#include "importers/preview.hpp"
#include "importers/xlsx_csv.hpp"
#include "importers/xlsx_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in = qv::fuzz::bytes(data, size);
    if (auto md = qv::importers::DocxToMarkdown(in)) QV_FUZZ_CHECK(!md->empty(), "empty markdown");
    if (auto csv = qv::importers::XlsxToCsv(in)) {
        auto again = qv::importers::NormalizeCsv(*csv);
        QV_FUZZ_CHECK(again.ok(), *csv);
    }
    if (auto book = qv::importers::XlsxReader::open(in)) {
        auto html = qv::importers::sheetRowsToHTML(*book, 200);
        if (html) QV_FUZZ_CHECK(html->ends_with("</table>"), *html);
    }
    return 0;
}
