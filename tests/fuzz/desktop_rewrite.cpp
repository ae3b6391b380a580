// The suite window's page rewrite on the bytes an instance serves: any page is rewritten
// without fault, a page without "<head" passes byte for byte, the start route never ends its
// script, and a gzip body decodes within its cap or fails with a message.
#include <cctype>
#include <string>

#include "desktop/hosted/rewrite.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace qv::desktop::hosted;

constexpr std::string_view kMirror = "<script>/*mirror*/</script>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in = qv::fuzz::bytes(data, size);

    const std::string page = RewriteHTML(in, kMirror);
    if (in.find("<head") == std::string_view::npos) QV_FUZZ_CHECK(page == in, page);
    RewriteHTML(in, "");
    stripBlankTargets(in);
    rewriteSwitcherLaunchers(in);
    const std::string stripped = stripRegions(in, "<!--a-->", "<!--b-->");
    QV_FUZZ_CHECK(stripped.size() <= in.size(), stripped);

    // The route is the page's own text here: whatever it holds stays inside its JSON string.
    const std::string routed = injectStartRoute("<head></head>", in);
    QV_FUZZ_CHECK(routed.rfind("<head>", 0) == 0, routed);
    std::string lower = routed;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    QV_FUZZ_CHECK(lower.find("</script") == lower.rfind("</script"), routed);

    constexpr size_t kCap = 1 << 20;
    auto body = gunzip(in, kCap);
    if (body) QV_FUZZ_CHECK(body->size() <= kCap, "decoded past the cap");
    else QV_FUZZ_CHECK(body.error().message.rfind("gunzip: ", 0) == 0, body.error().message);
    return 0;
}
