/*
 * Splits a typed recipient field into entries, checks and parses single entries, and writes them
 * back for a header. splitRecipients looks at separators and judges no address; recipientProblem
 * decides what is acceptable, and parseRecipient calls it first, so the two cannot disagree.
 * recipientHeaderText reverses the parsing: an unquoted "Builder, Bob" keeps its comma through
 * parsing and gains its quotes there. The functions share no state; they cut views out of the text
 * passed in and copy what they return.
 */
#include "mail/outbox/recipient.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "mail/outbox/format_detail.hpp"
#include "util/text.hpp"

namespace qv::mail::outbox {

namespace {

// Unicode white space off both ends: a no-break space pasted around an address is no part of it.
std::string_view rcptTrim(std::string_view s) {
    // The trimmed copy is searched for in s so that the result is a view of the caller's text, not
    // of this local string.
    const std::string kept = text::trimSpace(s);
    if (kept.empty()) return {};
    return s.substr(s.find(kept), kept.size());
}

// A mailbox address: text on both sides of its last "@", and no white space inside.
bool rcptIsAddress(std::string_view a) {
    // The last "@" divides, so another one in the local part is accepted, and the domain needs no
    // dot. Callers trim first: white space at the ends would still leave a single field.
    const size_t at = a.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == a.size()) return false;
    return text::fields(a).size() == 1 && a.find_first_of("<>\"") == std::string_view::npos;
}

Error rcptInvalid(std::string_view text, std::string_view reason) {
    return Error("invalid recipient " + std::string(text) + ": " + std::string(reason));
}

// A quoted display name without its quotes and escapes; nullopt when a quote stays open.
std::optional<std::string> rcptUnquote(std::string_view name) {
    if (name.empty() || name.front() != '"') return std::string(name);
    if (name.size() < 2 || name.back() != '"') return std::nullopt;
    std::string out;
    for (size_t i = 1; i + 1 < name.size(); ++i) {
        // A backslash gives way to the character after it. The bound keeps the closing quote out
        // of this: a backslash right before it stays in the name.
        if (name[i] == '\\' && i + 2 < name.size()) ++i;
        else if (name[i] == '"') return std::nullopt;
        out.push_back(name[i]);
    }
    return out;
}

// Left bare in a header, these characters would be read as address syntax, a comma as the end of
// the recipient.
bool rcptNeedsQuotes(std::string_view name) {
    for (unsigned char c : name)
        if (c != 0 && std::strchr("()<>[]:;@\\,.\"", c)) return true;
    return false;
}

bool rcptASCII(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

std::vector<std::string> splitRecipients(std::string_view field) {
    std::vector<std::string> out;
    const auto take = [&](size_t from, size_t to) {
        const std::string_view part = rcptTrim(field.substr(from, to - from));
        if (!part.empty()) out.emplace_back(part);
    };
    bool quoted = false, bracket = false;
    size_t start = 0;
    for (size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (quoted) {
            // Skips the escaped character, so an escaped quote does not end the quoted text.
            if (c == '\\') ++i;
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == '<') {
            bracket = true;
        } else if (c == '>') {
            bracket = false;
        } else if ((c == ',' || c == ';') && !bracket) {
            take(start, i);
            start = i + 1;
        }
    }
    // After a trailing separator start equals the size, and nothing is left to take.
    if (start < field.size()) take(start, field.size());
    // "Builder, Bob <bob@…>" typed without quotes: "Builder" names no one, it starts the name.
    std::vector<std::string> joined;
    for (size_t i = 0; i < out.size(); ++i) {
        const bool namePart = out[i].find_first_of("@<>\"") == std::string::npos;
        // Just the next entry is considered, and one that opens with a quote or "<" is left alone,
        // its name being complete or absent. front() is valid because take drops blank entries.
        if (namePart && i + 1 < out.size() && out[i + 1].find('<') != std::string::npos && out[i + 1].front() != '"' &&
            out[i + 1].front() != '<') {
            out[i + 1] = out[i] + ", " + out[i + 1];
            continue;
        }
        joined.push_back(std::move(out[i]));
    }
    return joined;
}

RecipientProblem recipientProblem(std::string_view text) {
    using P = RecipientProblem;
    // A line break could end the command or header it lands in.
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return P::LineBreak;
    // The test above runs on the raw text, since trimming first would hide a line break at either
    // end.
    const std::string_view t = rcptTrim(text);
    // The last "<" opens the address, which leaves a quoted name free to contain one.
    const size_t lt = t.rfind('<');
    if (lt == std::string_view::npos) {
        if (t.find('>') != std::string_view::npos) return P::Brackets;
        return rcptIsAddress(t) ? P::None : P::NotAnAddress;
    }
    const size_t gt = t.find('>', lt);
    if (gt == std::string_view::npos || gt + 1 != t.size()) return P::Brackets;
    const std::string_view address = rcptTrim(t.substr(lt + 1, gt - lt - 1));
    if (address.empty()) return P::Brackets;
    if (!rcptIsAddress(address)) return P::NotAnAddress;
    const std::string_view rawName = rcptTrim(t.substr(0, lt));
    if (!rcptUnquote(rawName)) return P::Quote;
    // The inside of a quoted name was checked by rcptUnquote; a bare name must hold no quote or
    // bracket.
    if (rawName.empty() || rawName.front() != '"')
        if (rawName.find_first_of("<>\"") != std::string_view::npos) return P::Quote;
    return P::None;
}

Result<Recipient> parseRecipient(std::string_view text) {
    switch (recipientProblem(text)) {
        case RecipientProblem::None:
            break;
        case RecipientProblem::LineBreak:
            return rcptInvalid(text, "line break");
        case RecipientProblem::Brackets:
            return rcptInvalid(text, "a < or > out of place");
        case RecipientProblem::Quote:
            return rcptInvalid(text, "bad display name");
        case RecipientProblem::NotAnAddress:
            return rcptInvalid(text, "not an email address");
    }
    const std::string_view t = rcptTrim(text);
    const size_t lt = t.rfind('<');
    if (lt == std::string_view::npos) return Recipient{"", std::string(t)};
    const size_t gt = t.find('>', lt);
    // recipientProblem found nothing, so the ">" exists and the unquoted name has a value.
    return Recipient{*rcptUnquote(rcptTrim(t.substr(0, lt))), std::string(rcptTrim(t.substr(lt + 1, gt - lt - 1)))};
}

std::string recipientHeaderText(const Recipient& r) {
    if (r.name.empty()) return r.address;
    std::string name;
    // Encoding is chosen before quoting: encoded words are not recognised inside quotes, and their
    // base64 already hides characters such as the comma.
    if (!rcptASCII(r.name)) {
        name = detail::encodeHeaderWords(r.name);
    } else if (rcptNeedsQuotes(r.name)) {
        name = "\"";
        for (char c : r.name) {
            if (c == '"' || c == '\\') name.push_back('\\');
            name.push_back(c);
        }
        name += "\"";
    } else {
        name = r.name;
    }
    return name + " <" + r.address + ">";
}

}  // namespace qv::mail::outbox
