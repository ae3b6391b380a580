/*
 * Decodes a sheet body and renders it as an HTML table, through the workbook reader or the CSV
 * path.
 */
#include "notes/sheet_preview.hpp"

#include "importers/preview.hpp"
#include "importers/xlsx_reader.hpp"
#include "notes/sheet_body.hpp"

namespace qv::notes {

Result<std::string> sheetXlsxPreview(std::string_view body, int64_t limit) {
    auto bytes = DecodeSheetBody(body);
    if (!bytes) return Error("malformed sheet body");
    if (bytes->empty()) return std::string(importers::kEmptyPreviewTable);
    // The prefix is tested on `body`, because decoding has already removed it from `bytes`.
    if (body.size() > kSheetXLSXPrefix.size() - 1 && body.starts_with(kSheetXLSXPrefix)) {
        auto book = importers::XlsxReader::open(*bytes);
        if (!book) return book.error();
        return importers::sheetRowsToHTML(*book, limit);
    }
    return importers::csvToPreviewTable(*bytes, limit);
}

}  // namespace qv::notes
