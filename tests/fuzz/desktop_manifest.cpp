// The update manifest as the feed serves it: any bytes parse or fail with a message; a parsed
// manifest gives its signed texts, is refused by a key that did not sign it, and its version
// orders consistently against others.
#include <string>

#include "desktop/updater/manifest.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace qv::desktop::updater;

void checkOrder(std::string_view a, std::string_view b) {
    const int ab = CompareVersions(a, b);
    QV_FUZZ_CHECK(ab >= -1 && ab <= 1, a);
    QV_FUZZ_CHECK(CompareVersions(b, a) == -ab, a);
    QV_FUZZ_CHECK(CompareVersions(a, a) == 0, a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in = qv::fuzz::bytes(data, size);
    allowedURL(in);
    const size_t half = in.size() / 2;
    checkOrder(in.substr(0, half), in.substr(half));

    auto m = parseManifest(in);
    if (!m) {
        QV_FUZZ_CHECK(!m.error().message.empty(), in);
        return 0;
    }
    QV_FUZZ_CHECK(Canonical(*m).find(m->version) != std::string::npos, m->version);
    QV_FUZZ_CHECK(PlatformsCanonical(*m).rfind(m->product + "|" + m->version, 0) == 0, m->product);
    static const std::string kStranger(32, '\x01');
    QV_FUZZ_CHECK(!Verify(*m, kStranger).ok(), "a key that signed nothing accepted the manifest");
    for (const auto& [key, platform] : m->platforms) {
        auto p = PlatformFor(*m, key);
        QV_FUZZ_CHECK(!p || p->url == platform.url, key);
    }
    checkOrder(m->version, "1.2.3");
    checkOrder(m->version, m->date);
    return 0;
}
