// IMAP mailbox names in modified UTF-7, both ways. The input is tried as a name from the server
// (decoded) and as a name a person typed (encoded). Whatever decodes is valid UTF-8 that encodes
// and decodes back to itself; whatever encodes is printable ASCII that decodes back to the input.
#include <string>

#include "fuzz_check.hpp"
#include "mail/imap/utf7.hpp"
#include "util/text.hpp"

namespace {

using qv::mail::imap::decodeMailboxName;
using qv::mail::imap::encodeMailboxName;

void checkWire(const std::string& wire, std::string_view from) {
    for (char c : wire) {
        const auto u = static_cast<unsigned char>(c);
        QV_FUZZ_CHECK(u >= 0x20 && u <= 0x7E, "a byte outside printable ASCII on the wire: " + wire);
    }
    auto back = decodeMailboxName(wire);
    QV_FUZZ_CHECK(back.ok(), "the encoder's own output does not decode: " + wire);
    QV_FUZZ_CHECK(*back == from, "the round trip changed the name: " + wire);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in = qv::fuzz::bytes(data, size);

    if (auto decoded = decodeMailboxName(in); decoded.ok()) {
        QV_FUZZ_CHECK(qv::text::isValidUTF8(*decoded), "decoded to invalid UTF-8");
        auto wire = encodeMailboxName(*decoded);
        QV_FUZZ_CHECK(wire.ok(), "a decoded name does not encode");
        checkWire(*wire, *decoded);
    }

    auto encoded = encodeMailboxName(in);
    QV_FUZZ_CHECK(encoded.ok() == qv::text::isValidUTF8(in), "the encoder refuses valid UTF-8 or takes invalid");
    if (encoded.ok()) checkWire(*encoded, in);
    return 0;
}
