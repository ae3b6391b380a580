// XLSX workbooks read from bytes in memory: the sheet order and paths from the workbook and its
// relationships, shared strings (rich runs joined, phonetic runs left out), inline strings, the
// cell types n, s, str, inlineStr, b, e and d, cached formula values (a formula without one reads
// as empty), rows and cells with or without references, and the number formats of styles.xml.
//
// Limits: the archive's (zip_input.hpp), and a sheet of at most 1,048,576 rows × 16,384 columns
// and 20 million cells. Errors of open(): the archive reader's message or "missing <part>" /
// "parse <part>: …"; errors of rows(): `read sheet "<name>": <cause>`, the name quoted with
// backslash escapes. One thread at a time per reader; it owns everything it read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::importers {

struct SheetLimits {
    uint64_t maxRows = 1'048'576;
    uint64_t maxColumns = 16'384;
    uint64_t maxCells = 20'000'000;
};

// Rows of text cells as a spreadsheet shows them; a row holds cells up to its last one with a
// value, and rows missing between others are empty.
using SheetRows = std::vector<std::vector<std::string>>;

// The error of XlsxReader::forEachRow for a sheet whose rows go back to an index already passed,
// of kind kRowsOutOfOrderKind.
inline constexpr std::string_view kRowsOutOfOrder = "rows out of order";
inline constexpr ErrorKind kRowsOutOfOrderKind = ErrorKind::RowsOutOfOrder;

class XlsxReader {
public:
    static Result<XlsxReader> open(std::string_view bytes, SheetLimits limits = {});

    XlsxReader(XlsxReader&&) noexcept;
    XlsxReader& operator=(XlsxReader&&) noexcept;
    ~XlsxReader();

    // Sheet names in workbook order.
    const std::vector<std::string>& sheets() const;
    // With stopAtRow > 0, reading ends at the first row whose index reaches it (a preview needs
    // no more), leaving stopAtRow rows so that the caller sees more follow; rows after it are
    // not read or checked.
    Result<SheetRows> rows(std::string_view sheet, uint64_t stopAtRow = 0);
    // The rows that have cells, one at a time in increasing index as the part is inflated, so
    // that the sheet is never held whole; `cells` may be taken. Rows missing between them are
    // empty. Errors as rows(), the sink's own as they are, and kRowsOutOfOrder (unwrapped) for
    // rows that go backwards, after which the caller reads the sheet with rows() instead.
    using RowSink = std::function<Status(uint64_t index, std::vector<std::string>& cells)>;
    Status forEachRow(std::string_view sheet, const RowSink& sink);

private:
    struct Impl;
    explicit XlsxReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::importers
