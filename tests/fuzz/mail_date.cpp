// The two readers of a mail's Date text: the envelope's (libetpan's parse, then our civil-date
// conversion) and the spam rules' own. Whatever the text, each gives no date or one in the
// years 1 to 9999, which the store writes with four year digits and reads back unchanged.
#include <string>

#include "fuzz_check.hpp"
#include "mail/imap/convert.hpp"
#include "mail/spam/mail_date.hpp"
#include "util/time.hpp"

namespace {

void checkStorable(qv::Time t, std::string_view in) {
    const std::string text = qv::formatRFC3339(t);
    const std::string what = text + " from: " + std::string(in);
    QV_FUZZ_CHECK(text.size() >= 20 && text[4] == '-', what);
    QV_FUZZ_CHECK(text.compare(0, 4, "0001") >= 0 && text.compare(0, 4, "9999") <= 0, what);
    auto back = qv::parseRFC3339(text);
    QV_FUZZ_CHECK(back.ok() && *back == qv::truncateToSeconds(t), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = qv::fuzz::bytes(data, size);
    if (size > 4096) return 0;  // a header line; longer texts add nothing but time
    const qv::Time envelope = qv::mail::imap::parseHeaderDate(in);
    if (!qv::isZero(envelope)) checkStorable(envelope, in);
    if (auto spam = qv::mail::parseMailDate(in)) checkStorable(*spam, in);
    return 0;
}
