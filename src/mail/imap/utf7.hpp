// Modified UTF-7 for IMAP mailbox names (RFC 3501 5.1.3).
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::mail::imap {

// UTF-8 to modified UTF-7. Errors: "mailbox name: invalid UTF-8".
Result<std::string> encodeMailboxName(std::string_view utf8);
// Modified UTF-7 to UTF-8. Errors: "mailbox name: invalid modified UTF-7" (bad base64, an
// unterminated shift, a lone surrogate, or a shifted run that only holds printable ASCII).
Result<std::string> decodeMailboxName(std::string_view utf7);

}  // namespace qv::mail::imap
