/*
 * Reads CSV text into rows and writes rows back in one canonical form, so that reading and then
 * writing evens out quoting and line ends. ReadCsv moves a single index through the text: the
 * outer loop makes records, the next one fields, and an inner loop, one for quoted and one for
 * plain fields, consumes characters and notes whether the field also ended the record.
 * AppendCsvRecord writes one record, with needsQuotes deciding field by field.
 */
#include "importers/csv.hpp"

#include <cstdint>

namespace qv::importers {

namespace {

// The first code point of s and its length in bytes; invalid UTF-8 reads as one byte U+FFFD.
std::pair<uint32_t, size_t> firstRune(std::string_view s) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return {c, 1};
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || s.size() < n) return {0xFFFD, 1};
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E3 80 80
    // gives 3, then 0xC0, then 0x3000, an ideographic space.
    uint32_t r = c & (0x3F >> (n - 1));
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return {0xFFFD, 1};
        r = (r << 6) | (b(i) & 0x3F);
    }
    return {r, n};
}

// Unicode White_Space.
bool isSpaceRune(uint32_t r) {
    switch (r) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

bool needsQuotes(std::string_view f) {
    // firstRune reads s[0] without a check, so an empty field has to leave here.
    if (f.empty()) return false;
    if (f == "\\.") return true;
    if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
    return isSpaceRune(firstRune(f).first);
}

}  // namespace

void AppendCsvRecord(std::string& out, const CsvRow& row) {
    for (size_t i = 0; i < row.size(); ++i) {
        if (i) out += ',';
        const std::string& f = row[i];
        if (!needsQuotes(f)) {
            out += f;
            continue;
        }
        out += '"';
        for (char c : f) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    out += '\n';
}

std::string WriteCsv(const std::vector<CsvRow>& rows) {
    std::string out;
    for (const auto& row : rows) AppendCsvRecord(out, row);
    return out;
}

Result<std::vector<CsvRow>> ReadCsv(std::string_view text) {
    std::vector<CsvRow> rows;
    size_t i = 0;
    const size_t n = text.size();
    // A line end at i: LF, or CR LF; its length (0 when none).
    auto lineEnd = [&](size_t at) -> size_t {
        if (at < n && text[at] == '\n') return 1;
        if (at + 1 < n && text[at] == '\r' && text[at + 1] == '\n') return 2;
        if (at + 1 == n && text[at] == '\r') return 0;  // a lone final CR stays data
        return 0;
    };
    while (i < n) {
        // Tested only where a record starts: in "a,\n\nb" the first line end closes a record of
        // "a" and an empty field, and the second is skipped as a blank line.
        if (size_t le = lineEnd(i)) {  // blank line
            i += le;
            continue;
        }
        CsvRow row;
        bool recordDone = false;
        while (!recordDone) {
            std::string field;
            if (i < n && text[i] == '"') {
                ++i;
                for (;;) {
                    if (i >= n) {  // unclosed: the field runs to the end
                        recordDone = true;
                        break;
                    }
                    const char c = text[i];
                    if (c != '"') {
                        // Only the pair is folded to LF; a CR on its own inside quotes stays in
                        // the field.
                        if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
                            field += '\n';
                            i += 2;
                            continue;
                        }
                        field += c;
                        ++i;
                        continue;
                    }
                    // A quote: doubled, the field's end, or (lazily) a character.
                    if (i + 1 < n && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                    } else if (i + 1 < n && text[i + 1] == ',') {
                        // Steps over the quote and the comma with recordDone still false, so
                        // another field follows even when the text ends here: "a", with nothing
                        // after the comma gives two fields, the second empty.
                        i += 2;
                        break;
                    } else if (i + 1 >= n) {
                        ++i;
                        recordDone = true;
                        break;
                    } else if (size_t le = lineEnd(i + 1)) {
                        i += 1 + le;
                        recordDone = true;
                        break;
                    } else {
                        // The field goes on after such a quote: "a"b" reads as a"b, because the
                        // quote before b ends nothing and the last one meets the end of the text.
                        field += '"';
                        ++i;
                    }
                }
            } else {
                for (;;) {
                    if (i >= n) {
                        recordDone = true;
                        break;
                    }
                    if (size_t le = lineEnd(i)) {
                        i += le;
                        recordDone = true;
                        break;
                    }
                    const char c = text[i++];
                    if (c == ',') break;
                    field += c;
                }
            }
            row.push_back(std::move(field));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<std::string> NormalizeCsv(std::string_view text) {
    auto rows = ReadCsv(text);
    if (!rows) return rows.error();
    return WriteCsv(*rows);
}

}  // namespace qv::importers
