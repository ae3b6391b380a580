// Small text helpers shared by every module: quoting for messages, trimming, case folding,
// hexadecimal, UTF-8 checks and duration texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::text {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there are not one.
size_t utf8SequenceLength(std::string_view s, size_t i);
bool isValidUTF8(std::string_view s);
// s as valid UTF-8, each invalid byte a U+FFFD, with at most maxChars characters (cut on a
// character boundary); maxChars 0 means no limit.
std::string toValidUTF8(std::string_view s, size_t maxChars = 0);
// Cuts s to at most maxBytes without splitting a UTF-8 sequence.
std::string_view truncateUTF8(std::string_view s, size_t maxBytes);
// The longest file name kept from outside (mail parts, uploads): file systems and mail
// clients take about this much, and a header that carries it stays one sane line.
inline constexpr size_t kMaxFileNameBytes = 255;
// A file name cut to at most maxBytes, keeping a short extension (up to 16 bytes with its
// dot) and whole UTF-8 sequences. Names within the limit come back unchanged.
std::string capFileName(std::string_view name, size_t maxBytes = kMaxFileNameBytes);

// A text in double quotes with special characters escaped (the "%q" of messages):
// \" \\ \n \r \t \a \b \f \v, other control characters as \x.., invalid bytes as \x..,
// printable UTF-8 kept as it stands.
std::string quote(std::string_view s);

// Leading and trailing white space removed (Unicode white space).
std::string trimSpace(std::string_view s);
// The words of a text split at runs of Unicode white space; none for a blank text.
std::vector<std::string> fields(std::string_view s);
std::string toLowerASCII(std::string_view s);
std::string toUpperASCII(std::string_view s);
// Unicode lower-case mapping of a UTF-8 text; invalid input is lower-cased bytewise (ASCII only).
std::string toLower(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);
// URL query component: letters, digits and "-_.~" kept, blank as "+", others "%XX" (upper case).
std::string queryEscape(std::string_view s);
// Appends cp as UTF-8; surrogates and values past U+10FFFF become U+FFFD.
void appendUTF8(std::string& out, uint32_t cp);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// Splits at sep into at most n parts (n <= 0: no limit); the last part keeps further separators.
std::vector<std::string> split(std::string_view s, std::string_view sep, int n = -1);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

std::string hexEncode(std::string_view bytes);
// Accepts upper- and lower-case digits. Errors: "encoding/hex: odd length hex string",
// "encoding/hex: invalid byte: U+0067 'g'".
Result<std::string> hexDecode(std::string_view hex);

// Decimal integer with optional sign, no spaces, within int64; nullopt otherwise.
std::optional<int64_t> parseInt64(std::string_view s);

// Exactly n ASCII digits at s[at..] (no sign, no spaces) as a number; nullopt otherwise. For
// fixed-width date and time fields.
std::optional<int> fixedDigits(std::string_view s, size_t at, size_t n);

// Duration text: "0s", "1.5s", "500ms", "2m30s", "1h0m0s", "1µs".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace qv::text
