#include "desktop/shell/ui_font.hpp"

namespace qv::desktop::shell {

std::string uiFontStyleSheet(std::string_view family) {
    // A list ("Cantarell,Sans") is left to the engine: named here, its order of lookup could differ.
    if (family.empty() || family.size() > 200 || family.find(',') != std::string_view::npos) return {};
    std::string quoted = "\"";
    for (const char c : family) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return ":root{--qv-ui-font:" + quoted + "\"}";
}

}  // namespace qv::desktop::shell
