/*
 * Builds slugs from names by three rule sets over shared helpers. Each function lower-cases first,
 * because slugKeeps accepts no capitals, then replaces or drops what is not kept. folderSlug and
 * filterLabelSlug step by whole code points, so an accented letter gives one dash and not one per
 * byte.
 */
#include "util/slug.hpp"

#include "util/text.hpp"

namespace qv::text {

namespace {

bool slugKeeps(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Bytes of the code point at s[i]; an invalid byte is one.
size_t slugStep(std::string_view s, size_t i) {
    const size_t n = utf8SequenceLength(s, i);
    // A step of zero would leave the callers' loops standing still at an invalid byte.
    return n == 0 ? 1 : n;
}

std::string slugTrimDashes(std::string_view s) {
    const size_t b = s.find_first_not_of('-');
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of('-') - b + 1));
}

}  // namespace

std::string folderSlug(std::string_view name) {
    const std::string low = toLower(name);
    std::string dashed;
    dashed.reserve(low.size());
    for (size_t i = 0; i < low.size();) {
        if (slugKeeps(low[i])) {
            dashed += low[i++];
            continue;
        }
        dashed += '-';
        i += slugStep(low, i);
    }
    std::string out;
    out.reserve(dashed.size());
    for (size_t i = 0; i < dashed.size(); ++i) {
        out += dashed[i];
        // A pair is consumed in one step: a run of three dashes leaves two.
        if (dashed[i] == '-' && i + 1 < dashed.size() && dashed[i + 1] == '-') ++i;
    }
    // Trimming follows the pairing, so dashes left over at the ends go too.
    std::string trimmed = slugTrimDashes(out);
    return trimmed.empty() ? "folder" : trimmed;
}

std::string labelSlug(std::string_view name) {
    const std::string low = toLower(trimSpace(name));
    std::string out;
    for (char c : low) {
        // Going byte by byte is enough: no byte of a multi-byte sequence matches either test, so
        // such letters vanish whole.
        if (slugKeeps(c)) out += c;
        else if (c == ' ' || c == '_') out += '-';
    }
    return out.empty() ? "label" : out;
}

std::string filterLabelSlug(std::string_view name) {
    const std::string low = toLower(trimSpace(name));
    std::string out;
    for (size_t i = 0; i < low.size();) {
        if (slugKeeps(low[i])) {
            out += low[i++];
            continue;
        }
        // A dash already at the end absorbs the rest of the run.
        if (out.empty() || out.back() != '-') out += '-';
        i += slugStep(low, i);
    }
    return slugTrimDashes(out);
}

}  // namespace qv::text
