#include "notes/sheet_body.hpp"

#include "util/base64.hpp"

namespace qv::notes {

std::optional<std::string> DecodeSheetBody(std::string_view body) {
    if (body.substr(0, kSheetXLSXPrefix.size()) != kSheetXLSXPrefix) return std::string(body);
    // Line breaks inside are skipped and stray bits in the last group let through: stored
    // bodies decode as they always did.
    auto bytes = base64::decode(body.substr(kSheetXLSXPrefix.size()), {.skipLineBreaks = true, .canonical = false});
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace qv::notes
