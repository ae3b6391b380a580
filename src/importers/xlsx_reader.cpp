/*
 * Opens a workbook by following its relationships from the package to the workbook part and on to
 * the sheets, shared strings and styles, and keeps what cells need for their text: names, paths,
 * strings and format codes. Sheets themselves are inflated only when asked for. Both ways of
 * reading one, gathering all rows or handing them to a sink, run through scanRows, which places
 * cells, enforces the limits and turns each cell into text. The state built by open is only read
 * afterwards, apart from the archive that streams the part.
 */
#include "importers/xlsx_reader.hpp"

#include <unordered_map>

#include "importers/numfmt.hpp"
#include "importers/sheet_scan.hpp"
#include "importers/xml.hpp"
#include "importers/xml_pull.hpp"
#include "importers/zip_input.hpp"
#include "util/text.hpp"

namespace qv::importers {

// The shared string items in one block of text, the end of each kept: no string or tree node
// per item.
struct SharedStringTable {
    std::string text;
    // For the items "ab", "" and "c" the text is "abc" and the ends are 2, 2, 3; item 1 then runs
    // from 2 to 2 and is empty.
    std::vector<size_t> ends;

    size_t size() const { return ends.size(); }
    // The index must be below size(). The view points into text, so it is good only while the
    // table is not appended to.
    std::string_view operator[](size_t i) const {
        const size_t from = i == 0 ? 0 : ends[i - 1];
        return std::string_view(text).substr(from, ends[i] - from);
    }
};

namespace {

// "a/b/../c" → "a/c"; a leading "/" means from the package root.
std::string resolvePart(std::string_view baseDir, std::string_view target) {
    // Relative targets are joined by plain concatenation, so baseDir must be empty or end with a
    // slash, as dirOf returns it.
    std::string joined =
        target.starts_with("/") ? std::string(target.substr(1)) : std::string(baseDir) + std::string(target);
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= joined.size()) {
        size_t slash = joined.find('/', start);
        if (slash == std::string::npos) slash = joined.size();
        std::string seg = joined.substr(start, slash - start);
        // A ".." with nothing left to remove is dropped, so the path cannot climb above the
        // package root. Empty segments from doubled slashes are skipped below.
        if (seg == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(std::move(seg));
        }
        start = slash + 1;
    }
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// Keeps the trailing slash: "xl/workbook.xml" gives "xl/", and a path without a slash gives "".
std::string dirOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

// Relationships of a part lie in a _rels folder beside it: "xl/workbook.xml" gives
// "xl/_rels/workbook.xml.rels".
std::string relsPathOf(std::string_view part) {
    const size_t slash = part.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
    const std::string_view base = slash == std::string_view::npos ? part : part.substr(slash + 1);
    return std::string(dir) + "_rels/" + std::string(base) + ".rels";
}

// Relationship id → target, read from a .rels part; a missing part gives an empty table.
Result<std::unordered_map<std::string, std::pair<std::string, std::string>>> readRels(ZipInput& zip,
                                                                                      std::string_view path) {
    std::unordered_map<std::string, std::pair<std::string, std::string>> out;
    auto bytes = zip.read(path);
    if (!bytes) return bytes.error();
    if (!*bytes) return out;
    pugi::xml_document doc;
    if (Status st = xml::load(doc, **bytes); !st) return st.error().wrap("parse " + std::string(path));
    for (pugi::xml_node r = doc.document_element().first_child(); r; r = r.next_sibling()) {
        if (!xml::is(r, "Relationship") || !xml::hasAttr(r, "Id")) continue;
        // The pair holds the target first and the type second. When an id occurs twice, the later
        // entry replaces the earlier one.
        out[std::string(xml::attr(r, "Id"))] = {std::string(xml::attr(r, "Target")), std::string(xml::attr(r, "Type"))};
    }
    return out;
}

// The items of a shared strings part as it is inflated: each si's own t, or the t of each rich
// run (phonetic runs left out).
class SharedStringsScanner : public XmlPull {
public:
    explicit SharedStringsScanner(SharedStringTable& out) : out_(out) {}

private:
    Status onTag(std::string_view name, std::string_view, bool closing, bool selfClosing) override {
        if (closing) {
            // Closing an si records its end even when it held no text, because cells refer to
            // items by position and a skipped one would shift all that follow.
            if (depth_ == 2 && inItem_) {
                out_.ends.push_back(out_.text.size());
                inItem_ = false;
            }
            capture_ = false;
            --depth_;
            return {};
        }
        const int d = depth_ + 1;  // the depth of this element; the root is 1
        if (d == 2 && name == "si") {
            inItem_ = !selfClosing;
            // A self-closing si gets no closing tag to record it, so its empty item is added here.
            if (selfClosing) out_.ends.push_back(out_.text.size());
        } else if (d == 3 && inItem_) {
            // Phonetic runs also sit at depth 3 with a t at depth 4. Since their name is not "r",
            // inRun_ is false and their text is not captured.
            inRun_ = name == "r";
            capture_ = name == "t" && !selfClosing;
        } else if (d == 4 && inItem_ && inRun_) {
            capture_ = name == "t" && !selfClosing;
        }
        if (!selfClosing) depth_ = d;
        return {};
    }
    void onText(std::string_view text, bool raw) override {
        if (capture_) appendText(out_.text, text, raw);
    }

    SharedStringTable& out_;
    int depth_ = 0;
    bool inItem_ = false, inRun_ = false, capture_ = false;
};

// "BC12" → column 54 (0-based) and row 11; false when it is no cell reference.
bool parseRef(std::string_view ref, uint64_t& col, uint64_t& row) {
    size_t i = 0;
    uint64_t c = 0;
    while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
        // Letters are digits from 1 to 26, in either case: "BC" gives 2, then 2 * 26 + 3 = 55, and
        // column 54 after the subtraction below.
        c = c * 26 + static_cast<uint64_t>((ref[i] | 0x20) - 'a' + 1);
        // Checked at each step, so the next multiplication stays far below the 64-bit range
        // however long the reference is.
        if (c > (1ull << 40)) return false;
        ++i;
    }
    if (i == 0) return false;
    uint64_t r = 0;
    size_t digits = 0;
    while (i < ref.size() && ref[i] >= '0' && ref[i] <= '9') {
        r = r * 10 + static_cast<uint64_t>(ref[i] - '0');
        if (r > (1ull << 40)) return false;
        ++i;
        ++digits;
    }
    if (i != ref.size()) return false;
    col = c - 1;
    // A reference of letters alone leaves the caller's row as it was; row number 0 is taken as the
    // first row.
    row = digits ? (r == 0 ? 0 : r - 1) : row;
    return true;
}

// Accepts plain decimal digits only, at most 12 of them, so the sum cannot overflow. On failure
// out is left untouched, and callers rely on the value they set before.
bool parseIndex(std::string_view s, uint64_t& out) {
    if (s.empty() || s.size() > 12) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    out = v;
    return true;
}

}  // namespace

struct XlsxReader::Impl {
    // Declared before zip so that it is destroyed after it, since members go in reverse order.
    std::string bytes;  // the archive borrows these
    std::unique_ptr<ZipInput> zip;
    SheetLimits limits;
    std::vector<std::string> names;
    // Runs parallel to names: the same index gives the part of that sheet.
    std::vector<std::string> paths;
    SharedStringTable shared;
    std::vector<std::string> xfFormats;  // cell style index → format code ("" General)
    bool date1904 = false;

    // The text of a scanned cell as the sheet shows it; its value may be taken.
    std::string cellText(ScannedCell& c) const;
    // The rows of the sheet into `all` (up to stopAtRow when > 0), or one at a time into `sink`.
    Status scanRows(std::string_view sheet, uint64_t stopAtRow, SheetRows* all, const RowSink* sink);
};

XlsxReader::XlsxReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and the destructor are defined here because unique_ptr needs the complete
// Impl to delete it.
XlsxReader::XlsxReader(XlsxReader&&) noexcept = default;
XlsxReader& XlsxReader::operator=(XlsxReader&&) noexcept = default;
XlsxReader::~XlsxReader() = default;

const std::vector<std::string>& XlsxReader::sheets() const { return impl_->names; }

Result<XlsxReader> XlsxReader::open(std::string_view bytes, SheetLimits limits) {
    auto impl = std::make_unique<Impl>();
    impl->bytes.assign(bytes);
    impl->limits = limits;
    // Opened over the copy held by the heap-allocated Impl, not over the caller's bytes. Moving
    // the reader moves only the pointer, so the borrowed text keeps its address.
    auto zip = ZipInput::open(impl->bytes);
    if (!zip) return zip.error();
    impl->zip = std::make_unique<ZipInput>(std::move(*zip));
    ZipInput& z = *impl->zip;

    // The workbook part: named by the package relationships, else the usual place.
    std::string workbook = "xl/workbook.xml";
    auto pkgRels = readRels(z, "_rels/.rels");
    if (!pkgRels) return pkgRels.error();
    for (const auto& [id, rel] : *pkgRels)
        if (rel.second.ends_with("/officeDocument")) workbook = resolvePart("", rel.first);
    auto wbBytes = z.read(workbook);
    if (!wbBytes) return wbBytes.error();
    // The workbook part is the one that must exist. Without relationships, shared strings or
    // styles the open still succeeds.
    if (!*wbBytes) return Error("missing " + workbook);
    pugi::xml_document wb;
    if (Status st = xml::load(wb, **wbBytes); !st) return st.error().wrap("parse " + workbook);
    const std::string base = dirOf(workbook);
    auto rels = readRels(z, relsPathOf(workbook));
    if (!rels) return rels.error();
    std::string sharedPath, stylesPath;
    for (const auto& [id, rel] : *rels) {
        if (rel.second.ends_with("/sharedStrings")) sharedPath = resolvePart(base, rel.first);
        if (rel.second.ends_with("/styles")) stylesPath = resolvePart(base, rel.first);
    }
    if (sharedPath.empty()) sharedPath = base + "sharedStrings.xml";
    if (stylesPath.empty()) stylesPath = base + "styles.xml";
    const pugi::xml_node root = wb.document_element();
    if (pugi::xml_node pr = xml::child(root, "workbookPr")) {
        const std::string_view d = xml::attr(pr, "date1904");
        impl->date1904 = d == "1" || d == "true";
    }
    // The siblings can include nodes other than sheet elements, hence the name check on each step.
    for (pugi::xml_node s = xml::child(xml::child(root, "sheets"), "sheet"); s; s = s.next_sibling()) {
        if (!xml::is(s, "sheet")) continue;
        auto rel = rels->find(std::string(xml::attr(s, "id")));
        if (rel == rels->end()) continue;  // a sheet without its part: not readable, not listed
        impl->names.emplace_back(xml::attr(s, "name"));
        impl->paths.push_back(resolvePart(base, rel->second.first));
    }

    {
        SharedStringsScanner scanner(impl->shared);
        // Tells a failure of the scanner from one of the archive, as both come back through
        // stream; only the scanner's gets the "parse" prefix.
        bool badXml = false;
        auto found = z.stream(sharedPath, [&](std::string_view chunk) -> Status {
            Status st = scanner.feed(chunk);
            badXml = !st;
            return st;
        });
        if (!found) return badXml ? found.error().wrap("parse " + sharedPath) : found.error();
        // An absent part is not an error, and finish is only due when there was text to scan. The
        // table then stays empty.
        if (*found)
            if (Status st = scanner.finish(); !st) return st.error().wrap("parse " + sharedPath);
    }
    auto styles = z.read(stylesPath);
    if (!styles) return styles.error();
    if (*styles) {
        pugi::xml_document doc;
        if (Status st = xml::load(doc, **styles); !st) return st.error().wrap("parse " + stylesPath);
        // Custom formats are collected before the cell formats that look them up, and they take
        // precedence over a built-in code with the same id.
        std::unordered_map<uint64_t, std::string> custom;
        for (pugi::xml_node f = xml::child(xml::child(doc.document_element(), "numFmts"), "numFmt"); f;
             f = f.next_sibling()) {
            uint64_t id = 0;
            if (xml::is(f, "numFmt") && parseIndex(xml::attr(f, "numFmtId"), id))
                custom[id] = std::string(xml::attr(f, "formatCode"));
        }
        for (pugi::xml_node xf = xml::child(xml::child(doc.document_element(), "cellXfs"), "xf"); xf;
             xf = xf.next_sibling()) {
            if (!xml::is(xf, "xf")) continue;
            uint64_t id = 0;
            std::string code;
            if (parseIndex(xml::attr(xf, "numFmtId"), id)) {
                auto it = custom.find(id);
                code = it != custom.end() ? it->second : std::string(BuiltinNumFmt(static_cast<int>(id)));
            }
            // An entry is added even when its format id is unreadable, because a cell's style is
            // the position in this list.
            impl->xfFormats.push_back(std::move(code));
        }
    }
    return XlsxReader(std::move(impl));
}

std::string XlsxReader::Impl::cellText(ScannedCell& c) const {
    // Must come before the hasValue test: an inline string keeps its text in an is element and
    // usually has no v.
    if (c.type == "inlineStr") return std::move(c.value);
    if (!c.hasValue) return {};  // a formula without its cached value, or an empty styled cell
    if (c.type == "s") {
        uint64_t idx = 0;
        // The value is an index into the shared strings; one that is unreadable or past the end
        // gives an empty cell.
        if (parseIndex(c.value, idx) && idx < shared.size()) return std::string(shared[idx]);
        return {};
    }
    if (c.type == "b") return c.value == "1" || c.value == "true" ? "TRUE" : "FALSE";
    if (c.type == "str" || c.type == "e" || c.type == "d") return std::move(c.value);
    uint64_t style = 0;
    std::string_view code;
    // Without a usable style index the code stays empty, which formats the number as General.
    if (parseIndex(c.style, style) && style < xfFormats.size()) code = xfFormats[style];
    return FormatNumber(c.value, code, date1904);
}

// Exactly one of the two outputs is in use: with all set, rows are gathered and sink is ignored;
// with all null, sink must point to a callable. stopAtRow has an effect only when gathering.
Status XlsxReader::Impl::scanRows(std::string_view sheet, uint64_t stopAtRow, SheetRows* all, const RowSink* sink) {
    const std::string context = "read sheet " + text::quote(sheet);
    size_t which = names.size();
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == sheet) {
            which = i;
            break;
        }
    if (which == names.size()) return Error(context + ": sheet does not exist");
    const Error tooMany(context + ": too many cells", ErrorKind::TooManyCells);
    uint64_t cells = 0;
    // Rows and cells may leave out their reference. nextRow and nextCol hold the place such an
    // element takes, directly after the one before it.
    uint64_t nextRow = 0;
    uint64_t r = 0;
    uint64_t nextCol = 0;
    // Streaming: the one row being read, handed out when a later one starts.
    std::vector<std::string> current;
    // Needed because r starts at 0, which is also the index of a real first row.
    bool haveCurrent = false;
    bool sinkFailed = false;  // the sink's error goes back unwrapped
    auto flush = [&]() -> Status {
        // Rows without text are not handed out, so the sink sees gaps in the index and has to fill
        // them itself if blank rows matter.
        if (!haveCurrent || current.empty()) return {};
        Status st = (*sink)(r, current);
        sinkFailed = !st;
        return st;
    };
    SheetScanEvents events;
    events.row = [&](std::string_view ref) -> Status {
        uint64_t row = nextRow;
        uint64_t given = 0;
        // Row numbers count from 1, so "5" gives index 4. A missing, unreadable or zero number
        // falls back to nextRow.
        if (parseIndex(ref, given) && given > 0) row = given - 1;
        // Tested before the row list is resized, so a huge row number is refused without
        // allocating for it.
        if (row >= limits.maxRows) return tooMany;
        if (all) {
            r = row;
            if (stopAtRow > 0 && r >= stopAtRow) {
                // For a preview limit of 2, stopAtRow is 3. If row index 5 follows row 0, the list
                // grows from 1 to 3 entries, and the size above 2 tells the preview to add its
                // ellipsis.
                if (all->size() < stopAtRow) all->resize(stopAtRow);  // a later row exists
                // An error is the only way to end the scan early; it is turned back into success
                // after the stream call.
                return Error("stopped: enough rows", ErrorKind::Stopped);
            }
            nextRow = r + 1;
            // Row numbers that are skipped become empty rows. A row that occurs again is continued
            // after the cells it already has.
            if (all->size() <= r) all->resize(r + 1);
            nextCol = (*all)[r].size();
            return {};
        }
        // An earlier row may already have gone to the sink and cannot be reopened, so the caller
        // is told by the error kind and can read the sheet with rows() instead. The same number
        // again just continues the current row.
        if (haveCurrent && row < r) return Error(std::string(kRowsOutOfOrder), kRowsOutOfOrderKind);
        if (!haveCurrent || row > r) {
            // Has to run before r changes, since flush passes r as the index of the finished row.
            if (Status st = flush(); !st) return st;
            current.clear();
            haveCurrent = true;
        }
        r = row;
        nextRow = r + 1;
        nextCol = current.size();
        return {};
    };
    events.cell = [&](ScannedCell& c) -> Status {
        // The reference decides the column only. Its row part is parsed into refRow but the cell
        // stays in the row that encloses it.
        uint64_t col = nextCol, refRow = r;
        if (!c.ref.empty() && !parseRef(c.ref, col, refRow)) col = nextCol;
        // Cells count toward the limit even when they turn out empty, and the column is tested
        // before the line is widened to hold it.
        if (col >= limits.maxColumns || ++cells > limits.maxCells) return tooMany;
        nextCol = col + 1;
        std::string value = cellText(c);
        // Comes after nextCol has advanced, so an empty cell still takes its place, yet trailing
        // empty cells do not lengthen the row.
        if (value.empty()) return {};
        std::vector<std::string>& line = all ? (*all)[r] : current;
        // Columns skipped over become empty strings: D2 as the first cell of its row has col 3 and
        // widens the line to 4.
        if (line.size() <= col) line.resize(col + 1);
        line[col] = std::move(value);
        return {};
    };
    // The part goes through the scanner as it is inflated: a reader that stops early never
    // inflates the rest, and no copy of the whole part is held.
    SheetScanner scanner(events);
    // Adds the sheet's name to reader errors. The cell limit error already carries it, the order
    // error is left as callers test for it, and a sink's own error returns unchanged.
    auto passOn = [&](const Error& e) -> Status {
        if (e.is(ErrorKind::TooManyCells) || e.is(kRowsOutOfOrderKind)) return e;
        if (sinkFailed) return e;
        return e.wrap(context);
    };
    bool stopped = false;
    auto found = zip->stream(paths[which], [&](std::string_view chunk) -> Status {
        Status st = scanner.feed(chunk);
        if (!st && st.error().is(ErrorKind::Stopped)) stopped = true;
        return st;
    });
    // Looked at before found, because the stream reports the deliberate stop as a failure.
    if (stopped) return {};
    if (!found) return passOn(found.error());
    if (!*found) return Error(context + ": missing " + paths[which]);
    if (Status st = scanner.finish(); !st) return st.error().is(ErrorKind::Stopped) ? Status() : passOn(st.error());
    // The last row has no later row to push it out. Its sink error is returned directly and so
    // stays unwrapped too.
    if (!all) return flush();
    return {};
}

Result<SheetRows> XlsxReader::rows(std::string_view sheet, uint64_t stopAtRow) {
    SheetRows out;
    if (Status st = impl_->scanRows(sheet, stopAtRow, &out, nullptr); !st) return st.error();
    return out;
}

// Passes no row to stop at; a sink ends the reading early by returning an error, which then
// becomes the result.
Status XlsxReader::forEachRow(std::string_view sheet, const RowSink& sink) {
    return impl_->scanRows(sheet, 0, nullptr, &sink);
}

}  // namespace qv::importers
