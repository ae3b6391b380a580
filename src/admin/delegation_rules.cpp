/*
 * Plain string helpers without state: one rewrites permission names in the caller's list, the
 * other returns a view valid only while the characters behind its argument live.
 */
#include "admin/delegation_rules.hpp"

namespace qv::admin {

bool RewriteLegacyPermissions(std::vector<std::string>& perms) {
    bool changed = false;
    for (std::string& p : perms) {
        if (p == "compose" || p == "reply") {
            p = "send";
            changed = true;
        }
    }
    return changed;
}

std::string_view AddressDomain(std::string_view address) {
    const size_t at = address.rfind('@');
    if (at == std::string_view::npos) return {};
    return address.substr(at + 1);
}

}  // namespace qv::admin
