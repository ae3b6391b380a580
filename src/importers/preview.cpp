/*
 * Builds the preview HTML by appending to one string, in two ways that share appendRow and the
 * opening tags. CSV text is scanned character by character into fields and rows, while workbook
 * rows arrive already split and only need counting. A workbook is first read by XlsxReader and
 * then takes the second way. Nothing is kept between calls.
 */
#include "importers/preview.hpp"

#include "util/html_escape.hpp"

namespace qv::importers {

namespace {

constexpr std::string_view kOpen =
    "<table class=\"qv-sheet-preview\" style=\"border-collapse:collapse;font-size:12px;\">";
constexpr std::string_view kCellOpen = "<td style=\"border:1px solid #e5e7eb;padding:2px 6px;white-space:nowrap\">";
constexpr std::string_view kMoreOpen = "<tr><td colspan=\"64\" style=\"padding:2px 6px;color:#999\">";

void appendEscaped(std::string& out, std::string_view s) { text::appendHtmlEscaped(out, s); }

void appendRow(std::string& out, const std::vector<std::string>& cells) {
    out += "<tr>";
    for (const auto& c : cells) {
        out += kCellOpen;
        appendEscaped(out, c);
        out += "</td>";
    }
    out += "</tr>";
}

}  // namespace

std::string csvToPreviewTable(std::string_view csv, int64_t limit) {
    std::string out(kOpen);
    std::vector<std::string> row;
    std::string field;
    int64_t shown = 0;
    bool more = false;
    // Ends the current field together with its row, since the last field of a row has no comma to
    // push it. The clear gives the moved-from string a known empty state.
    auto emit = [&] {
        row.push_back(std::move(field));
        field.clear();
        // A blank line arrives here as one empty field. A line holding just a comma has two, so it
        // is shown and counted.
        if (!(row.size() == 1 && row[0].empty())) {
            if (limit <= 0 || shown < limit) {
                appendRow(out, row);
                ++shown;
            } else if (!more) {
                // The scan runs on to the end of the text after the limit, and this flag keeps the
                // ellipsis row from being added again.
                more = true;
                out += kMoreOpen;
                out += "&hellip;</td></tr>";
            }
        }
        row.clear();
    };
    bool quoted = false;
    const size_t n = csv.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = csv[i];
        if (quoted) {
            if (c == '"') {
                // Inside quotes a doubled quote stands for one character: "a""b" gives a"b.
                if (i + 1 < n && csv[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
            continue;
        }
        switch (c) {
            case ',':
                row.push_back(std::move(field));
                field.clear();
                break;
            case '\n':
                emit();
                break;
            case '\r':
                emit();
                if (i + 1 < n && csv[i + 1] == '\n') ++i;
                break;
            case '"':
                quoted = true;
                break;
            default:
                field += c;
        }
    }
    // Text without a final line break leaves a row pending, while after a break both are empty and
    // nothing is added. For "a," the pending row gets a second, empty cell.
    if (!field.empty() || !row.empty()) emit();
    out += "</table>";
    return out;
}

std::string rowsToPreviewTable(const SheetRows& rows, int64_t limit) {
    std::string out(kOpen);
    int64_t written = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        // Rows count by position, so blank ones use up the limit, unlike in the CSV scan. With
        // limit 2 and three rows, i = 2 writes the ellipsis row and ends the loop.
        if (limit > 0 && static_cast<int64_t>(i) >= limit) {
            out += kMoreOpen;
            out += "\xE2\x80\xA6</td></tr>";
            break;
        }
        appendRow(out, rows[i]);
        ++written;
    }
    if (written == 0) out += "<tr><td style=\"padding:2px 6px;color:#999\">(empty sheet)</td></tr>";
    out += "</table>";
    return out;
}

Result<std::string> sheetRowsToHTML(XlsxReader& book, int64_t limit) {
    if (book.sheets().empty()) return std::string(kEmptyPreviewTable);
    // One row past the limit tells whether the ellipsis row is due.
    auto rows = book.rows(book.sheets().front(), limit > 0 ? static_cast<uint64_t>(limit) + 1 : 0);
    if (!rows) return rows.error();
    return rowsToPreviewTable(*rows, limit);
}

}  // namespace qv::importers
