// libFuzzer entry: any bytes must parse without crashing, leaking or hanging.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/mime/body.hpp"
#include "mail/mime/body_detail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    (void)qv::mail::mime::parseEmailBody(raw);
    (void)qv::mail::mime::detail::manualWalkPart(raw);
    (void)qv::mail::mime::detail::parseMediaType(raw);
    return 0;
}
