/*
 * Decides by file extension whether a file can be imported, turns its bytes into a body and picks
 * a title. importableType finds the table row, convertImport dispatches on that row's converter,
 * and importTitle works on the converted text, so it comes last.
 */
#include "importers/importable.hpp"

#include "importers/csv.hpp"
#include "importers/docx.hpp"
#include "importers/xlsx_csv.hpp"

namespace qv::importers {

namespace {

// Extensions are compared with the lower-cased result of fileExtension, so an entry with a capital
// letter would never match.
constexpr ImportableType kTypes[] = {
    {".md", false, ImportConverter::Text},  {".markdown", false, ImportConverter::Text},
    {".txt", false, ImportConverter::Text}, {".docx", false, ImportConverter::Docx},
    {".csv", true, ImportConverter::Csv},   {".xlsx", true, ImportConverter::Xlsx},
};

constexpr size_t kTitleMaxBytes = 200;

std::string_view trimSpace(std::string_view s) {
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
}

// At most max bytes, never ending inside a UTF-8 sequence.
std::string cutUTF8(std::string_view s, size_t max) {
    if (s.size() <= max) return std::string(s);
    // s[end] is the first byte cut off. While it is a continuation byte the cut moves back: with
    // max 200 and a three-byte character at 199 to 201, end goes from 200 to 199 and the whole
    // character is dropped.
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return std::string(s.substr(0, end));
}

}  // namespace

std::string fileExtension(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    const size_t slash = name.rfind('/');
    // The dot belongs to a directory, as in "a.b/c".
    if (slash != std::string_view::npos && slash > dot) return {};
    std::string ext(name.substr(dot));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

const ImportableType* importableType(std::string_view filename) {
    const std::string ext = fileExtension(filename);
    for (const auto& t : kTypes)
        if (t.extension == ext) return &t;
    return nullptr;
}

Result<std::string> convertImport(const ImportableType& type, std::string_view bytes) {
    switch (type.converter) {
        case ImportConverter::Text:
            return std::string(bytes);
        case ImportConverter::Docx:
            return DocxToMarkdown(bytes);
        case ImportConverter::Csv:
            return NormalizeCsv(bytes);
        case ImportConverter::Xlsx:
            return XlsxToCsv(bytes);
    }
    return Error("unknown converter");
}

std::string firstHeadingOrLine(std::string_view text) {
    size_t start = 0;
    // start ends up one past the size after the last line, which stops the loop.
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = trimSpace(text.substr(start, nl - start));
        start = nl + 1;
        if (line.empty()) continue;
        // The "#" goes before the tests below, so "# - x" is skipped like "- x".
        if (line.front() == '#') line = trimSpace(line.substr(1));
        if (line.empty() || line.front() == '|' || line.front() == '-') continue;
        return std::string(line);
    }
    return {};
}

std::string importTitle(std::string_view filename, std::string_view text) {
    // A cut can come out empty when the text is only stray continuation bytes: then the next choice.
    if (std::string line = cutUTF8(firstHeadingOrLine(text), kTitleMaxBytes); !line.empty()) return line;
    std::string_view base = filename;
    const std::string ext = fileExtension(filename);
    // Lower-casing ASCII keeps the length, so the extension's size fits the original name. A name
    // like ".md" leaves nothing and falls through to the fixed title.
    base.remove_suffix(ext.size());
    if (std::string cut = cutUTF8(base, kTitleMaxBytes); !cut.empty()) return cut;
    return "Imported note";
}

}  // namespace qv::importers
