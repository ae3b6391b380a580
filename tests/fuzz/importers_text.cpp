// CSV text and number-format codes from anywhere: the lenient reader never fails and its output
// reads again (lazy quotes make exact round trips impossible in general), the preview is one
// closed table, and a format code never crashes the formatter.
#include <string>

#include "fuzz_check.hpp"
#include "importers/csv.hpp"
#include "importers/importable.hpp"
#include "importers/numfmt.hpp"
#include "importers/preview.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in = qv::fuzz::bytes(data, size);
    auto once = qv::importers::NormalizeCsv(in);
    QV_FUZZ_CHECK(once.ok(), "reader failed");
    auto twice = qv::importers::NormalizeCsv(*once);
    QV_FUZZ_CHECK(twice.ok(), *once);
    const std::string html = qv::importers::csvToPreviewTable(in, 5);
    QV_FUZZ_CHECK(html.ends_with("</table>"), html);
    for (const char* number : {"0", "-1.5", "45366.75", "1e300"}) (void)qv::importers::FormatNumber(number, in);
    const std::string title = qv::importers::importTitle(std::string(in.substr(0, 40)), in);
    QV_FUZZ_CHECK(!title.empty() && title.size() <= 200, title);
    return 0;
}
