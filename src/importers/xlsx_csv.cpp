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

// Whole rows, for a sheet whose rows go back and forth.
std::string csvOfRows(SheetRows& r) {
    while (!r.empty() && blankRow(r.back())) r.pop_back();
    std::string out;
    for (auto& row : r) {
        while (!row.empty() && blank(row.back())) row.pop_back();
        AppendCsvRecord(out, row);
    }
    return out;
}

}  // namespace

Result<std::string> XlsxToCsv(std::string_view bytes, std::string_view sheet) {
    auto book = XlsxReader::open(bytes);
    if (!book) return book.error().wrap("open xlsx");
    if (book->sheets().empty()) return Error("workbook has no sheets");
    const std::string name = sheet.empty() ? book->sheets().front() : std::string(sheet);
    // Records are written as rows complete; a blank row is only written (as an empty line)
    // once a later row with text shows it is not trailing.
    std::string out;
    uint64_t written = 0;
    Status st = book->forEachRow(name, [&](uint64_t index, std::vector<std::string>& row) -> Status {
        if (blankRow(row)) return {};
        out.append(index - written, '\n');
        while (!row.empty() && blank(row.back())) row.pop_back();
        AppendCsvRecord(out, row);
        written = index + 1;
        return {};
    });
    if (!st && st.error().is(kRowsOutOfOrderKind)) {
        auto rows = book->rows(name);
        if (!rows) return rows.error();
        return csvOfRows(*rows);
    }
    if (!st) return st.error();
    return out;
}

}  // namespace qv::importers
