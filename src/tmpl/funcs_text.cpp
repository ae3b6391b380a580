/*
 * Implements the text, number and small lookup functions of the template table. Each reads its
 * arguments through the shared readers, returns the first error met, and otherwise computes a new
 * value without touching shared state. Lengths are counted in bytes, but cuts and initials respect
 * UTF-8 sequences. The initials functions share the helpers at the top, as add and sub share
 * intOp.
 */
#include <cstdio>

#include "tmpl/format.hpp"
#include "tmpl/funcs_impl.hpp"
#include "tmpl/words.hpp"
#include "util/text.hpp"

namespace qv::tmpl::fn {

namespace {

// The first character of `s`, upper-cased when it is an ASCII letter. A character outside
// ASCII is kept whole (cutting it to its lead byte would leave an unprintable fragment); a byte
// that starts no valid UTF-8 sequence becomes U+FFFD.
void appendFirstChar(std::string& out, std::string_view s) {
    if (s.empty()) return;
    auto u = static_cast<unsigned char>(s[0]);
    if (u < 0x80) {
        out.push_back(u >= 'a' && u <= 'z' ? static_cast<char>(u - 'a' + 'A') : s[0]);
        return;
    }
    size_t n = text::utf8SequenceLength(s, 0);
    if (n == 0) {
        out += "\xEF\xBF\xBD";
    } else {
        out.append(s.substr(0, n));
    }
}

std::string firstChars(std::string_view a) {
    std::string s;
    appendFirstChar(s, a);
    return s;
}

std::string firstChars(std::string_view a, std::string_view b) {
    std::string s;
    appendFirstChar(s, a);
    appendFirstChar(s, b);
    return s;
}

// Reads two integers and applies op. The operation is a plain function pointer, so the lambdas
// passed in must not capture anything. When both arguments are bad, the error concerns the first.
Result<Value> intOp(Args a, std::string_view fn, int64_t (*op)(int64_t, int64_t)) {
    auto x = argInt(a, 0, fn);
    if (!x.ok()) return x.error();
    auto y = argInt(a, 1, fn);
    if (!y.ok()) return y.error();
    return Value(op(x.value(), y.value()));
}

}  // namespace

Result<Value> formatSize(Args a) {
    auto n = argInt(a, 0, "formatSize");
    if (!n.ok()) return n.error();
    int64_t b = n.value();
    char buf[64];
    // Units step at 1024, and the largest is MB: 1023 gives "1023B", 1536 gives "1.5KB" and
    // 1048576 gives "1.0MB". Negative numbers take this branch too, so -5 prints as "-5B".
    if (b < 1024) {
        snprintf(buf, sizeof buf, "%lldB", static_cast<long long>(b));
    } else if (b >= 1024 * 1024) {
        snprintf(buf, sizeof buf, "%.1fMB", static_cast<double>(b) / (1024.0 * 1024.0));
    } else {
        snprintf(buf, sizeof buf, "%.1fKB", static_cast<double>(b) / 1024.0);
    }
    return Value(std::string(buf));
}

Result<Value> truncate(Args a) {
    auto s = argText(a, 0, "truncate");
    if (!s.ok()) return s.error();
    auto n = argInt(a, 1, "truncate");
    if (!n.ok()) return n.error();
    // Has to precede the unsigned cast below, where -1 would become a huge length and return the
    // text uncut.
    if (n.value() < 0) return Error("negative length " + std::to_string(n.value()));
    const std::string& t = s.value();
    // The limit is in bytes and does not include the dots: "abcdef" with 4 gives "abcd...", seven
    // bytes long, while a limit of 6 returns the text unchanged.
    if (static_cast<uint64_t>(n.value()) >= t.size()) return Value(t);
    // Cut at a character boundary so that no UTF-8 sequence is split.
    return Value(std::string(text::truncateUTF8(t, static_cast<size_t>(n.value()))) + "...");
}

Result<Value> initials(Args a) {
    auto s = argText(a, 0, "initials");
    if (!s.ok()) return s.error();
    const std::string& name = s.value();
    if (name.empty()) return Value("?");
    auto words = detail::fields(name);
    if (words.size() < 2) return Value(firstChars(name));
    // Words after the second are ignored, so "red green blue" gives "RG".
    return Value(firstChars(words[0], words[1]));
}

Result<Value> initialsOr(Args a) {
    auto name = argText(a, 0, "initialsOr");
    if (!name.ok()) return name.error();
    auto addr = argText(a, 1, "initialsOr");
    if (!addr.ok()) return addr.error();
    // A view into one of the two strings above, which stay alive until the function returns. The
    // address is used only when the name is completely empty; a name of blanks still wins.
    std::string_view t = name.value().empty() ? std::string_view(addr.value()) : std::string_view(name.value());
    if (t.empty()) return Value("?");
    // Keeps the part before the @, for a name as well as an address. With the @ in first place
    // that part would be empty, so the text is then left whole.
    if (size_t at = t.find('@'); at != std::string_view::npos && at > 0) t = t.substr(0, at);
    auto words = detail::fields(t);
    if (words.size() >= 2) return Value(firstChars(words[0], words[1]));
    // Separators are tried in this order, not by position: "a_b.c" splits at the dot and gives
    // "AC". The search starts at index 1, so a leading separator does not count as a split.
    for (char sep : {'.', '_', '-', '.'}) {
        size_t i = t.find(sep, 1);
        if (i == std::string_view::npos) continue;
        // A separator at the very end has nothing after it: the first letter serves.
        if (i + 1 >= t.size()) return Value(firstChars(t));
        return Value(firstChars(t, t.substr(i + 1)));
    }
    return Value(firstChars(t));
}

Result<Value> dec(Args a) {
    auto n = argInt(a, 0, "dec");
    if (!n.ok()) return n.error();
    return Value(n.value() - 1);
}

Result<Value> add(Args a) {
    return intOp(a, "add", [](int64_t x, int64_t y) {
        // Adding as unsigned makes overflow wrap, where signed overflow would be undefined: the
        // largest int64 plus 1 gives the smallest.
        return static_cast<int64_t>(static_cast<uint64_t>(x) + static_cast<uint64_t>(y));
    });
}

Result<Value> sub(Args a) {
    return intOp(a, "sub", [](int64_t x, int64_t y) {
        return static_cast<int64_t>(static_cast<uint64_t>(x) - static_cast<uint64_t>(y));
    });
}

Result<Value> labelColor(Args a) {
    auto s = argText(a, 0, "labelColor");
    if (!s.ok()) return s.error();
    static constexpr std::pair<std::string_view, std::string_view> kColors[] = {
        {"inbox", "#03a9f4"},    {"starred", "#fbc02d"}, {"sent", "#4caf50"}, {"drafts", "#9e9e9e"},
        {"all-mail", "#607d8b"}, {"spam", "#f44336"},    {"trash", "#795548"}};
    for (const auto& [slug, color] : kColors) {
        if (s.value() == slug) return Value(color);
    }
    // Slugs match exactly, including case; other text gets the inbox colour.
    return Value("#03a9f4");
}

Result<Value> dict(Args a) {
    std::vector<Entry> entries;
    entries.reserve(a.size() / 2);
    // Arguments are read as key, value, key, value, and keys of other kinds are turned into text.
    // The bound i + 1 leaves out a last key that has no value.
    for (size_t i = 0; i + 1 < a.size(); i += 2) entries.emplace_back(a[i].toString(), a[i + 1]);
    return Value::map(std::move(entries));
}

// Already a safe URL component: marked so that a URL attribute does not encode it again.
Result<Value> urlquery(Args a) {
    auto s = argText(a, 0, "urlquery");
    if (!s.ok()) return s.error();
    return Value::url(text::queryEscape(s.value()));
}

Result<Value> seq(Args a) {
    auto n = argInt(a, 0, "seq");
    if (!n.ok()) return n.error();
    // Checked before the count is cast to size_t for reserve(), where a negative number would ask
    // for an enormous block.
    if (n.value() < 0) return Error("negative count " + std::to_string(n.value()));
    std::vector<Value> out;
    out.reserve(static_cast<size_t>(n.value()));
    // Counts from 1 up to and including n: 3 gives 1, 2, 3 and 0 gives an empty list.
    for (int64_t i = 1; i <= n.value(); ++i) out.emplace_back(i);
    return Value(std::move(out));
}

Result<Value> darkModeClass(Args a) {
    auto b = argBool(a, 0, "darkModeClass");
    if (!b.ok()) return b.error();
    return Value(b.value() ? "dark" : "");
}

}  // namespace qv::tmpl::fn
