/*
 * Names a media type either from a path's extension or from leading bytes. The sniffer cuts its
 * input to a fixed window, tries signatures in order until one matches, and falls back to a text
 * or binary verdict. The extension lookup returns an empty view when it knows nothing, which lets
 * a caller go on to the sniffer.
 */
#include "http/content_type.hpp"

#include <array>

#include "util/text.hpp"

namespace qv::http {

namespace {

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool isTT(unsigned char c) { return c == ' ' || c == '>'; }  // tag-terminating byte

// "<TAG" followed by a space or ">", after leading white space, ASCII case ignored.
bool htmlSig(std::string_view data, std::string_view sig) {
    size_t i = 0;
    while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
    data.remove_prefix(i);
    // One byte beyond the signature is required, because the terminator after it is checked as
    // well.
    if (data.size() < sig.size() + 1) return false;
    for (size_t k = 0; k < sig.size(); ++k) {
        unsigned char b = static_cast<unsigned char>(data[k]);
        // Clearing bit 0x20 turns "h" (0x68) into "H" (0x48). Only letter positions are folded;
        // "<", "!", digits and the space must match exactly.
        if (sig[k] >= 'A' && sig[k] <= 'Z') b &= 0xDF;
        if (b != static_cast<unsigned char>(sig[k])) return false;
    }
    // The terminator keeps short signatures from claiming longer tags: "<B" accepts "<b>" but not
    // "<base>".
    return isTT(static_cast<unsigned char>(data[sig.size()]));
}

// Pattern with mask, optionally skipping leading white space.
bool maskedSig(std::string_view data, std::string_view mask, std::string_view pat, bool skipWS) {
    if (skipWS) {
        size_t i = 0;
        while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
        data.remove_prefix(i);
    }
    if (data.size() < pat.size()) return false;
    // The mask is applied to the data only, so a pattern byte under a 00 mask must itself be 00 or
    // nothing could match. The mask must be at least as long as the pattern.
    for (size_t i = 0; i < pat.size(); ++i)
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
            static_cast<unsigned char>(pat[i]))
            return false;
    return true;
}

// substr() clamps at the end, so data shorter than p simply compares unequal.
bool prefix(std::string_view data, std::string_view p) { return data.substr(0, p.size()) == p; }

bool isMP4(std::string_view d) {
    if (d.size() < 12) return false;
    // Big-endian box length. Each char passes through uint8_t first, since a negative char would
    // otherwise spread its sign bits over the higher bytes.
    uint32_t boxSize = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) |
                       (uint32_t(uint8_t(d[2])) << 8) | uint32_t(uint8_t(d[3]));
    // The whole box must lie within the sniffed window. Together with the multiple of 4, this
    // keeps each four-byte brand read below in range.
    if (d.size() < boxSize || boxSize % 4 != 0) return false;
    if (d.substr(4, 4) != "ftyp") return false;
    for (size_t st = 8; st < boxSize; st += 4) {
        if (st == 12) continue;  // minor version
        // Three letters suffice, so "mp41" and "mp42" both count. In a 24-byte box the offsets
        // tried are 8, 16 and 20.
        if (d.substr(st, 3) == "mp4") return true;
    }
    return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out because text may hold
// them. Bytes from 0x80 up are not binary either, so UTF-8 text passes.
bool isBinaryByte(unsigned char b) {
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

using namespace std::string_view_literals;

}  // namespace

std::string_view detectContentType(std::string_view data) {
    if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

    static constexpr std::array kHTML = {"<!DOCTYPE HTML"sv,
                                         "<HTML"sv,
                                         "<HEAD"sv,
                                         "<SCRIPT"sv,
                                         "<IFRAME"sv,
                                         "<H1"sv,
                                         "<DIV"sv,
                                         "<FONT"sv,
                                         "<TABLE"sv,
                                         "<A"sv,
                                         "<STYLE"sv,
                                         "<TITLE"sv,
                                         "<B"sv,
                                         "<BODY"sv,
                                         "<BR"sv,
                                         "<P"sv,
                                         "<!--"sv};
    for (auto sig : kHTML)
        if (htmlSig(data, sig)) return "text/html; charset=utf-8";
    if (maskedSig(data, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true)) return "text/xml; charset=utf-8";
    if (prefix(data, "%PDF-")) return "application/pdf";
    if (prefix(data, "%!PS-Adobe-")) return "application/postscript";
    // The byte order marks must be tested before the binary scan at the end: ASCII characters in
    // UTF-16 contain zero bytes, which would make the text look binary.
    if (prefix(data, "\xFE\xFF"sv)) return "text/plain; charset=utf-16be";
    if (prefix(data, "\xFF\xFE"sv)) return "text/plain; charset=utf-16le";
    if (prefix(data, "\xEF\xBB\xBF"sv)) return "text/plain; charset=utf-8";
    // The sv suffix keeps the length of literals with embedded zeros; converted from a plain char
    // pointer, they would end at the first zero.
    if (prefix(data, "\x00\x00\x01\x00"sv) || prefix(data, "\x00\x00\x02\x00"sv)) return "image/x-icon";
    if (prefix(data, "BM")) return "image/bmp";
    if (prefix(data, "GIF87a") || prefix(data, "GIF89a")) return "image/gif";
    // The zero mask bytes skip offsets 4 to 7, the RIFF chunk size, which varies from file to
    // file.
    if (maskedSig(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
                  false))
        return "image/webp";
    if (prefix(data, "\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
    if (prefix(data, "\xFF\xD8\xFF"sv)) return "image/jpeg";
    // The literal is split because a \x escape takes every hex digit that follows: joined, the "A"
    // of "AIFF" would become part of the last escape.
    if (maskedSig(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                  "FORM\x00\x00\x00\x00"
                  "AIFF"sv,
                  false))
        return "audio/aiff";
    if (prefix(data, "ID3")) return "audio/mpeg";
    if (prefix(data, "OggS\x00"sv)) return "application/ogg";
    if (prefix(data, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
    if (maskedSig(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                  "RIFF\x00\x00\x00\x00"
                  "AVI "sv,
                  false))
        return "video/avi";
    if (maskedSig(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false))
        return "audio/wave";
    if (isMP4(data)) return "video/mp4";
    if (prefix(data, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
    if (prefix(data, "\x00\x01\x00\x00"sv)) return "font/ttf";
    if (prefix(data, "OTTO")) return "font/otf";
    if (prefix(data, "ttcf")) return "font/collection";
    if (prefix(data, "wOFF")) return "font/woff";
    if (prefix(data, "wOF2")) return "font/woff2";
    if (prefix(data, "\x1F\x8B\x08"sv)) return "application/x-gzip";
    if (prefix(data, "PK\x03\x04"sv)) return "application/zip";
    if (prefix(data, "Rar!\x1A\x07\x00"sv) || prefix(data, "Rar!\x1A\x07\x01\x00"sv))
        return "application/x-rar-compressed";
    if (prefix(data,
               "\x00"
               "asm"sv))
        return "application/wasm";

    // No signature matched, so a single binary byte within the window decides. Empty data has none
    // and ends up as text.
    for (unsigned char b : data)
        if (isBinaryByte(b)) return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

std::string_view typeByExtension(std::string_view ext) {
    struct Entry {
        std::string_view ext, type;
    };
    static constexpr Entry kTypes[] = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/x-icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".md", "text/markdown; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".mp3", "audio/mpeg"},
        {".ogg", "audio/ogg"},
        {".otf", "font/otf"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".wav", "audio/wav"},
        {".webmanifest", "application/manifest+json"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
        {".zip", "application/zip"},
    };
    std::string lower = text::toLowerASCII(ext);
    // The table holds lower-case literals with static lifetime, so the returned view stays valid
    // after the lowered copy is gone.
    for (const auto& e : kTypes)
        if (e.ext == lower) return e.type;
    return {};
}

std::string_view extensionOf(std::string_view path) {
    // Scanning from the end gives ".gz" for "a.tar.gz". A slash met first ends the search, so the
    // dot in "/v1.2/readme" is not taken for an extension.
    for (size_t i = path.size(); i-- > 0;) {
        if (path[i] == '/') break;
        if (path[i] == '.') return path.substr(i);
    }
    return {};
}

}  // namespace qv::http
