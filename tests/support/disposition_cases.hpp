// Download names that try to break out of the Content-Disposition header, and the header every
// download route must send for each: quotes and backslashes escaped, CR/LF and other controls
// gone, non-ASCII carried by filename* (the quoted form shows "_"), long names cut with their
// extension kept. One table, checked through each route that sends a named file.
#pragma once

#include <string>
#include <vector>

namespace qv::testing {

struct DispositionCase {
    const char* what;
    std::string name;    // as stored (every name ends in ".pdf" or ".txt")
    std::string header;  // the Content-Disposition sent for it as an attachment
};

inline std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// longNames: with the two names longer than a file system takes (255 bytes).
inline std::vector<DispositionCase> dispositionCases(bool longNames = true) {
    std::vector<DispositionCase> out = {
        {"quotes and a backslash", "Q3 \"plan\"\\final.pdf", "attachment; filename=\"Q3 \\\"plan\\\"\\\\final.pdf\""},
        {"CR/LF and a header after them", "a\r\nSet-Cookie: x=1\r\n.txt",
         "attachment; filename=\"aSet-Cookie: x=1.txt\""},
        {"a quote ending the value", "x.txt\"; filename=\"evil.pdf",
         "attachment; filename=\"x.txt\\\"; filename=\\\"evil.pdf\""},
        {"non-ASCII", "Größe €.pdf",
         "attachment; filename=\"Gr__e _.pdf\"; filename*=UTF-8''Gr%C3%B6%C3%9Fe%20%E2%82%AC.pdf"},
        {"long, non-ASCII", repeat("é", 120) + ".pdf",
         "attachment; filename=\"" + std::string(120, '_') + ".pdf\"; filename*=UTF-8''" + repeat("%C3%A9", 120) +
             ".pdf"},
    };
    if (longNames) {
        out.push_back(
            {"too long", std::string(400, 'A') + ".txt", "attachment; filename=\"" + std::string(251, 'A') + ".txt\""});
        out.push_back({"too long, non-ASCII", repeat("ü", 200) + ".pdf",
                       "attachment; filename=\"" + std::string(125, '_') + ".pdf\"; filename*=UTF-8''" +
                           repeat("%C3%BC", 125) + ".pdf"});
    }
    return out;
}

}  // namespace qv::testing
