// Recipients as people type them: "bob@example.test", "<bob@example.test>",
// "Bob Builder <bob@example.test>" or "\"Builder, Bob\" <bob@example.test>". One parser serves
// the envelope (the bare address) and the headers (the display form), so both read a
// recipient the same way. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::mail::outbox {

struct Recipient {
    std::string name;     // display name, unquoted; empty when none was given
    std::string address;  // the bare address
};

// Splits a recipient field at the commas that stand outside double quotes and angle brackets;
// entries are trimmed and empty ones dropped.
std::vector<std::string> splitRecipients(std::string_view field);

// One recipient. Text without "<" is a bare address taken as it stands (the relay judges it).
// Errors: "invalid recipient <text>: <reason>" for an unclosed bracket, text after ">", an
// empty or bracketed address, or an unclosed quote.
Result<Recipient> parseRecipient(std::string_view text);

// The header form: the address alone, or the name (quoted when it holds specials, encoded
// words when it holds non-ASCII text) followed by " <address>". Expects text already free of
// CR, LF and NUL.
std::string recipientHeaderText(const Recipient& r);

}  // namespace qv::mail::outbox
