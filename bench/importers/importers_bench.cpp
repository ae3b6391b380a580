// The office importers on large files written at start by independent writers: a 100,000 × 10
// workbook from python3-xlsxwriter (XlsxToCsv and the 200-row preview) and a document of about
// 200 pages from LibreOffice (DocxToMarkdown).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "importers/docx.hpp"
#include "importers/preview.hpp"
#include "importers/xlsx_csv.hpp"
#include "importers/xlsx_reader.hpp"
#include "importers/zip_input.hpp"

namespace {

// Loads the whole file, so the benchmarks work on memory and not on the disk. A file that cannot
// be opened gives an empty string, not an error.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The process id in the name keeps runs at the same time apart. The directory is created on the
// first call.
std::filesystem::path workDir() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("qv-importers-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

// Throws on any non-zero status. Inside the static initialisers below, that leaves the static
// unset, so a later call would try again.
void run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// Generated on the first call and kept for the process. Callers take the reference before their
// timed loop, so generation is not measured.
const std::string& bigWorkbook() {
    static const std::string bytes = [] {
        const auto out = (workDir() / "big.xlsx").string();
        const auto py = (workDir() / "big.py").string();
        // The temporary stream is closed at the end of this statement, so the script is completely
        // on disk before python3 starts. Each row mixes numbers, distinct and repeated strings,
        // and a text with a comma: row 2 holds 2, 1.0, text 2, shared, 2, 1.25, a,b, 6, x and -2.
        std::ofstream(py) << "import sys, xlsxwriter\n"
                             "wb = xlsxwriter.Workbook(sys.argv[1], {'constant_memory': False})\n"
                             "ws = wb.add_worksheet()\n"
                             "for r in range(100000):\n"
                             "    ws.write_row(r, 0, [r, r * 0.5, 'text %d' % r, 'shared', r % 7, 1.25, 'a,b', r * 3, 'x', -r])\n"
                             "wb.close()\n";
        run("/usr/bin/python3 '" + py + "' '" + out + "'");
        return readAll(out);
    }();
    return bytes;
}

// Made once, like the workbook: 200 chapters of six paragraphs each, 1,200 in all, with a list and
// a table closing each chapter.
const std::string& longDocument() {
    static const std::string bytes = [] {
        std::string html = "<html><body>";
        for (int page = 0; page < 200; ++page) {
            html += "<h1>Chapter " + std::to_string(page) + "</h1>";
            for (int p = 0; p < 6; ++p)
                html += "<p>Lorem ipsum <b>dolor sit</b> amet, <a href=\"https://example.org/" + std::to_string(p) +
                        "\">consectetur</a> adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore "
                        "magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation.</p>";
            html += "<ul><li>one</li><li>two</li></ul><table><tr><td>a</td><td>b</td></tr></table>";
        }
        html += "</body></html>";
        const auto in = (workDir() / "long.html").string();
        std::ofstream(in) << html;
        // A profile inside the work directory keeps the conversion apart from the user's own
        // LibreOffice profile and any instance running on it.
        run("soffice -env:UserInstallation=file://" + (workDir() / "profile").string() +
            " --headless --norestore --convert-to docx:\"MS Word 2007 XML\" --outdir '" + workDir().string() + "' '" + in +
            "' > /dev/null 2>&1");
        // The converter names its output after the input, so long.html becomes long.docx.
        return readAll((workDir() / "long.docx").string());
    }();
    return bytes;
}

// The workbook is ready before the loop; each iteration converts it from the bytes in memory.
void BM_XlsxToCsv(benchmark::State& state) {
    const std::string& book = bigWorkbook();
    for (auto _ : state) {
        auto csv = qv::importers::XlsxToCsv(book);
        if (!csv) state.SkipWithError(csv.error().message.c_str());
        benchmark::DoNotOptimize(csv);
    }
}
BENCHMARK(BM_XlsxToCsv)->Unit(benchmark::kMillisecond);

void BM_XlsxPreview200(benchmark::State& state) {
    const std::string& book = bigWorkbook();
    for (auto _ : state) {
        // Opened anew in each iteration, so the time covers opening the workbook as well as
        // rendering the rows.
        auto reader = qv::importers::XlsxReader::open(book);
        if (!reader) state.SkipWithError(reader.error().message.c_str());
        auto html = qv::importers::sheetRowsToHTML(*reader, 200);
        benchmark::DoNotOptimize(html);
    }
}
BENCHMARK(BM_XlsxPreview200)->Unit(benchmark::kMillisecond);

// The document is fetched before the loop, so the LibreOffice run is not part of the time.
void BM_DocxToMarkdown(benchmark::State& state) {
    const std::string& doc = longDocument();
    for (auto _ : state) {
        auto md = qv::importers::DocxToMarkdown(doc);
        if (!md) state.SkipWithError(md.error().message.c_str());
        benchmark::DoNotOptimize(md);
    }
}
BENCHMARK(BM_DocxToMarkdown)->Unit(benchmark::kMillisecond);

// A ZIP of about 4 MiB whose one entry inflates to 4 GiB of zeros while its headers claim 1,000
// bytes: refused at the 256 MiB part limit.
void BM_ZipBombRefusal(benchmark::State& state) {
    // Built once, before the timed loop.
    static const std::string zip = [] {
        const auto out = (workDir() / "bomb.zip").string();
        const auto py = (workDir() / "bomb.py").string();
        // The full flush ends the compressed block on a byte boundary and resets the compressor's
        // history, so the block can be repeated without compressing again: 4,096 copies of 1 MiB
        // inflate to 4 GiB. Both headers state 1,000 bytes as the inflated size.
        std::ofstream(py) << "import struct, sys, zlib\n"
                             "c = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
                             "block = c.compress(bytes(1 << 20)) + c.flush(zlib.Z_FULL_FLUSH)\n"
                             "data = block * 4096 + c.flush()\n"
                             "name = b'xl/worksheets/sheet1.xml'\n"
                             "local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0, 0, len(data), 1000, len(name), 0) + name\n"
                             "cd = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 0, 0, len(data), 1000, len(name), 0, 0, 0, 0, 0, 0) + name\n"
                             "end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(cd), len(local) + len(data), 0)\n"
                             "open(sys.argv[1], 'wb').write(local + data + cd + end)\n";
        run("/usr/bin/python3 '" + py + "' '" + out + "'");
        return readAll(out);
    }();
    for (auto _ : state) {
        auto in = qv::importers::ZipInput::open(zip);
        // Must equal the entry name the script writes; otherwise the read would fail for a missing
        // entry and not for the size.
        auto part = in->read("xl/worksheets/sheet1.xml");
        // Here success is the error: a completed read means the size limit did not stop it.
        if (part.ok()) state.SkipWithError("the bomb was read");
        benchmark::DoNotOptimize(part);
    }
}
BENCHMARK(BM_ZipBombRefusal)->Unit(benchmark::kMillisecond);

}  // namespace
