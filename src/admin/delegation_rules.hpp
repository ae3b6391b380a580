// The rules of mailbox delegation that do not touch the store: permission names and domains.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::admin {

// Lists written before "send" existed say "compose" or "reply"; both mean "send". Rewrites each
// in place (duplicates stay) and answers whether anything changed.
bool RewriteLegacyPermissions(std::vector<std::string>& perms);

// The text after the address's last "@"; empty when there is none or nothing follows it.
std::string_view AddressDomain(std::string_view address);

}  // namespace qv::admin
