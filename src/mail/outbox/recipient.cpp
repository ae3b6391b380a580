#include "mail/outbox/recipient.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "mail/outbox/format_detail.hpp"

namespace qv::mail::outbox {

namespace {

std::string_view rcptTrim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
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
        if (name[i] == '\\' && i + 2 < name.size()) ++i;
        else if (name[i] == '"') return std::nullopt;
        out.push_back(name[i]);
    }
    return out;
}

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
        } else if (c == ',' && !bracket) {
            take(start, i);
            start = i + 1;
        }
    }
    if (start < field.size()) take(start, field.size());
    return out;
}

Result<Recipient> parseRecipient(std::string_view text) {
    // A line break could end the command or header it lands in.
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return rcptInvalid(text, "line break");
    const std::string_view t = rcptTrim(text);
    const size_t lt = t.rfind('<');
    if (lt == std::string_view::npos) {
        if (t.find('>') != std::string_view::npos) return rcptInvalid(text, "unopened >");
        return Recipient{"", std::string(t)};
    }
    const size_t gt = t.find('>', lt);
    if (gt == std::string_view::npos) return rcptInvalid(text, "unclosed <");
    if (gt + 1 != t.size()) return rcptInvalid(text, "text after >");
    const std::string_view address = rcptTrim(t.substr(lt + 1, gt - lt - 1));
    if (address.empty()) return rcptInvalid(text, "empty address");
    if (address.find_first_of("<> \t\"") != std::string_view::npos) return rcptInvalid(text, "bad address");
    const std::string_view rawName = rcptTrim(t.substr(0, lt));
    auto name = rcptUnquote(rawName);
    if (!name) return rcptInvalid(text, "unclosed quote");
    if (rawName.empty() || rawName.front() != '"')
        if (rawName.find_first_of("<>\"") != std::string_view::npos) return rcptInvalid(text, "bad display name");
    return Recipient{std::move(*name), std::string(address)};
}

std::string recipientHeaderText(const Recipient& r) {
    if (r.name.empty()) return r.address;
    std::string name;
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
