// The image size read from an uploaded file's first bytes, under every type the upload may
// name: whatever the bytes, no read past the end and sizes within what the formats can say.
#include <string>

#include "chat/attachments.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in = qv::fuzz::bytes(data, size);
    for (std::string_view type : {"image/png", "image/gif", "image/jpeg", "image/webp", "text/plain"}) {
        // A copy of exactly the input's size, so that the sanitiser catches any read past it.
        const std::string exact(in);
        const qv::chat::ImageDims d = qv::chat::imageDims(type, exact);
        QV_FUZZ_CHECK(d.width >= 0 && d.height >= 0, std::string(type));
        QV_FUZZ_CHECK(d.width <= 0xFFFFFFFFll && d.height <= 0xFFFFFFFFll, std::string(type));
        if (type == "image/webp") QV_FUZZ_CHECK(d.width <= (1 << 24) && d.height <= (1 << 24), "webp");
        if (type == "text/plain") QV_FUZZ_CHECK(d.width == 0 && d.height == 0, "not an image type");
    }
    return 0;
}
