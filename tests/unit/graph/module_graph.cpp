/*
 * Turns the README's module table into a map from module to allowed modules, then tests source
 * texts and the map itself against it. parseModuleRows builds the map; findBreaches uses moduleOf
 * to place both the including file and each header that includesOf extracts, and reports pairs the
 * row does not allow. findCycle needs only the map and walks it depth first. All of it works on
 * strings passed in, so the caller reads the files.
 */
#include "graph/module_graph.hpp"

#include <algorithm>
#include <sstream>

namespace qv::graph {

namespace {

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

// Takes the text between neighbouring pipes, so "| a | b |" gives "a" and "b". Text before the
// first pipe or after the last is dropped, and a line with fewer than two pipes gives no cells.
std::vector<std::string> cells(std::string_view line) {
    std::vector<std::string> out;
    size_t start = line.find('|');
    while (start != std::string_view::npos) {
        const size_t next = line.find('|', start + 1);
        if (next == std::string_view::npos) break;
        out.push_back(trim(line.substr(start + 1, next - start - 1)));
        start = next;
    }
    return out;
}

// "`mail/sync/`" -> "mail/sync"; empty when the cell names no module.
std::string moduleName(std::string_view cell) {
    if (cell.size() < 3 || cell.front() != '`' || cell.back() != '`') return {};
    std::string name(cell.substr(1, cell.size() - 2));
    while (!name.empty() && name.back() == '/') name.pop_back();
    return name;
}

// Notes go before the split because they may hold commas: "sql, mail/imap (dial, TLS check)" must
// give two names, not three pieces. A stray ")" leaves the depth at 0, while an unclosed "(" drops
// the rest of the cell.
std::set<std::string> usable(std::string_view cell) {
    std::set<std::string> out;
    std::string text;
    int depth = 0;
    for (char c : cell) {  // drop notes in parentheses
        if (c == '(') ++depth;
        else if (c == ')') depth = depth > 0 ? depth - 1 : 0;
        else if (depth == 0) text += c;
    }
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        std::string name = trim(item);
        if (!name.empty() && name.front() == '`') name = moduleName(name);
        // A space marks prose such as "embedded trees", which is not a module.
        if (name.empty() || name.find(' ') != std::string::npos || name == "—") continue;
        out.insert(name);
    }
    return out;
}

}  // namespace

std::map<std::string, std::set<std::string>> parseModuleRows(std::string_view readme) {
    std::map<std::string, std::set<std::string>> rows;
    std::stringstream in{std::string(readme)};
    std::string line;
    while (std::getline(in, line)) {
        const auto c = cells(line);
        if (c.size() < 3) continue;
        const std::string name = moduleName(c[0]);
        // The heading and the dashed rule under it have no backticks in their first cell, so they
        // fall out here.
        if (name.empty()) continue;
        // A module listed twice keeps only its later row.
        rows[name] = usable(c.back());
    }
    return rows;
}

std::string moduleOf(std::string_view path, const std::map<std::string, std::set<std::string>>& rows) {
    std::string best;
    for (const auto& [name, _] : rows) {
        // The size test comes first so that path[name.size()] is in range. The slash test keeps a
        // row "web" from claiming "website/x.cpp".
        const bool prefix =
            path.size() > name.size() && path.compare(0, name.size(), name) == 0 && path[name.size()] == '/';
        if (prefix && name.size() > best.size()) best = name;
    }
    return best;
}

std::vector<std::string> includesOf(std::string_view source) {
    std::vector<std::string> out;
    std::stringstream in{std::string(source)};
    std::string line;
    while (std::getline(in, line)) {
        const std::string t = trim(line);
        // Only quoted includes at the start of a trimmed line count; one in angle brackets has no
        // quote and is skipped below.
        if (t.rfind("#include", 0) != 0) continue;
        const auto open = t.find('"');
        if (open == std::string::npos) continue;
        const auto close = t.find('"', open + 1);
        if (close == std::string::npos) continue;
        out.push_back(t.substr(open + 1, close - open - 1));
    }
    return out;
}

std::vector<Breach> findBreaches(const std::map<std::string, std::set<std::string>>& rows,
                                 const std::map<std::string, std::string>& files) {
    std::vector<Breach> out;
    for (const auto& [file, text] : files) {
        const std::string from = moduleOf(file, rows);
        if (from.empty()) continue;
        // at() cannot throw here, since moduleOf returns only names that are keys of rows.
        const auto& allowed = rows.at(from);
        for (const std::string& inc : includesOf(text)) {
            const std::string to = moduleOf(inc, rows);
            if (to.empty() || to == from || allowed.count(to)) continue;
            out.push_back(Breach{file, inc, from, to});
        }
    }
    return out;
}

namespace {

// Depth first from `at`; `path` holds the chain being walked, `done` the rows proved clear.
bool walk(const std::map<std::string, std::set<std::string>>& rows, const std::string& at,
          std::vector<std::string>& path, std::set<std::string>& done) {
    // A finished row was walked to its ends without meeting a cycle, so rows shared by many
    // modules are walked once.
    if (done.count(at)) return false;
    if (std::find(path.begin(), path.end(), at) != path.end()) {
        // Cuts off the lead-in so that the chain starts where it closes: with path x, a, b and
        // `at` = a, the result is a, b, a.
        path.erase(path.begin(), std::find(path.begin(), path.end(), at));
        path.push_back(at);
        return true;
    }
    path.push_back(at);
    // A name without a row of its own is a dead end, not an error.
    if (auto row = rows.find(at); row != rows.end())
        for (const std::string& next : row->second)
            if (walk(rows, next, path, done)) return true;
    path.pop_back();
    done.insert(at);
    return false;
}

}  // namespace

std::vector<std::string> findCycle(const std::map<std::string, std::set<std::string>>& rows) {
    std::set<std::string> done;
    for (const auto& [name, _] : rows) {
        // `done` is kept across the starting points, while each start gets its own path.
        std::vector<std::string> path;
        if (walk(rows, name, path, done)) return path;
    }
    return {};
}

}  // namespace qv::graph
