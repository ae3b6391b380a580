#include "importers/xlsx_csv.hpp"

#include "importers/csv.hpp"
#include "importers/xlsx_reader.hpp"

namespace qv::importers {

namespace {

bool blank(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
    return true;
}

bool blankRow(const std::vector<std::string>& row) {
    for (const auto& c : row)
        if (!blank(c)) return false;
    return true;
}

}  // namespace

Result<std::string> XlsxToCsv(std::string_view bytes, std::string_view sheet) {
    auto book = XlsxReader::open(bytes);
    if (!book) return book.error().wrap("open xlsx");
    if (book->sheets().empty()) return Error("workbook has no sheets");
    const std::string name = sheet.empty() ? book->sheets().front() : std::string(sheet);
    auto rows = book->rows(name);
    if (!rows) return rows.error();
    SheetRows& r = *rows;
    while (!r.empty() && blankRow(r.back())) r.pop_back();
    std::string out;
    for (auto& row : r) {
        while (!row.empty() && blank(row.back())) row.pop_back();
        AppendCsvRecord(out, row);
    }
    return out;
}

}  // namespace qv::importers
