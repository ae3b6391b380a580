// Markdown of at most kMaxMarkdownBytes that makes the converter's output or time grow: wide
// tables, autolink underscores, nesting of every kind. Shared by the renderer's test (size
// bound) and its benchmark (worst time).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/markdown.hpp"

namespace qv::chattest {

inline std::vector<std::pair<std::string, std::string>> blowUpCorpus() {
    auto fill = [](std::string_view head, std::string_view unit, std::string_view tail = "") {
        std::string s(head);
        while (s.size() + unit.size() + tail.size() <= chat::kMaxMarkdownBytes) s += unit;
        s += tail;
        return s;
    };
    std::string header = "|", delim = "|";
    for (int i = 0; i < 1024; ++i) {
        header += "a|";
        delim += "-|";
    }
    // The widest table that still renders as one: 98 columns over 100 lines.
    std::string row98 = "|", delim98 = "|", body98;
    for (int i = 0; i < 98; ++i) {
        row98 += "x|";
        delim98 += "-|";
    }
    for (int i = 0; i < 98; ++i) body98 += row98 + "\n";
    return {
        {"table just under the cell limit", row98 + "\n" + delim98 + "\n" + body98},
        {"table of 1,024 header cells", fill(header + "\n" + delim + "\n", "x\n")},
        {"autolink underscores", fill("", "www._")},
        {"nested brackets", fill("", "[")},
        {"nested emphasis", fill("", "**a")},
        {"nested lists", fill("", "- ")},
        {"nested quotes", fill("", ">")},
        {"backticks", fill("", "`a")},
        {"link references", fill("", "[a]: /u\n")},
        {"many links", fill("", "[a](b)")},
        // Each use repeats the definition's address: 44 MB of HTML from the plain converter.
        {"one long reference used thousands of times", fill("[r]: /" + std::string(16000, 'u') + "\n\n", "[a][r]")},
        {"task items", fill("", "- [x] \n")},
        {"tildes", fill("", "~~a")},
        {"entities", fill("", "&amp;")},
        {"less-than signs", fill("", "<")},
        {"hard breaks", fill("", "a\n")},
    };
}

}  // namespace qv::chattest
