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

// Splits a recipient field at the commas and semicolons that stand outside double quotes and
// angle brackets; entries are trimmed of Unicode white space (no-break spaces included) and
// empty ones dropped. A display name typed with a comma and no quotes ("Builder, Bob
// <bob@example.test>") stays one entry: a piece without "@" or "<" joins the bracketed entry
// that follows it.
std::vector<std::string> splitRecipients(std::string_view field);

// What is wrong with one recipient's text, None when it reads as one.
enum class RecipientProblem {
    None,
    LineBreak,     // CR, LF or NUL
    Brackets,      // an unclosed or unopened bracket, text after ">", an empty bracketed address
    Quote,         // an unclosed quote, or quotes and brackets out of place in the name
    NotAnAddress,  // no "@" with text on both sides, or white space inside the address
};
RecipientProblem recipientProblem(std::string_view text);

// One recipient: a bare address or a display name and a bracketed address, trimmed of Unicode
// white space. Errors: "invalid recipient <text>: <reason>" for any recipientProblem.
Result<Recipient> parseRecipient(std::string_view text);

// The header form: the address alone, or the name (quoted when it holds specials, encoded
// words when it holds non-ASCII text) followed by " <address>". Expects text already free of
// CR, LF and NUL.
std::string recipientHeaderText(const Recipient& r);

}  // namespace qv::mail::outbox
