// The MIME body parser on any message source: it never crashes or hangs, what it returns
// keeps the contract of body.hpp, and the output stays in proportion to the input.
#include <algorithm>
#include <string>

#include "fuzz_check.hpp"
#include "mail/mime/body.hpp"

namespace {

// Without parameters, except where the header does not parse: then it is the whole value.
bool lowerCase(const std::string& type) {
    return std::none_of(type.begin(), type.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto body = qv::mail::mime::parseEmailBody(qv::fuzz::bytes(data, size));

    size_t total = body.TextBody.size() + body.HTMLBody.size();
    for (const auto& img : body.InlineImages) {
        QV_FUZZ_CHECK(!img.ContentID.empty(), "inline image without content id");
        QV_FUZZ_CHECK(img.ContentID.front() != '<' && img.ContentID.back() != '>', img.ContentID);
        QV_FUZZ_CHECK(img.ContentType.rfind("image/", 0) == 0, img.ContentType);
        QV_FUZZ_CHECK(lowerCase(img.ContentType), img.ContentType);
        total += img.Data.size() + img.Filename.size();
    }
    for (const auto& att : body.Attachments) {
        QV_FUZZ_CHECK(lowerCase(att.ContentType), att.ContentType);
        QV_FUZZ_CHECK(att.ContentID.empty() || att.ContentID.rfind("METHOD:", 0) == 0, att.ContentID);
        total += att.Data.size() + att.Filename.size();
    }
    // Transfer decoding only shrinks; a charset conversion at most triples a byte, and an
    // attached message is written out again with its headers.
    QV_FUZZ_CHECK(total <= 4 * size + 4096, "output out of proportion to the input");
    return 0;
}
