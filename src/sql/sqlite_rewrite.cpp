/*
 * Turns MySQL statement text into text SQLite accepts, by ordered pattern replacement and without
 * parsing the SQL. rewrite first asks mayNeedRewrite, so a text with no telltale word skips the
 * patterns. Past that gate each rule works on the output of the one before it, which makes the
 * order part of the behaviour. Fixed replacements go through RE2 directly, while those that depend
 * on the captured text are built by deleteThroughAlias and nowMinus through replaceEach.
 */
#include "sql/sqlite_rewrite.hpp"

#include <re2/re2.h>

#include <array>
#include <functional>

#include "util/text.hpp"

namespace qv::sql::sqlitedb {

namespace {

// Lower case, because mayNeedRewrite searches a lowered copy. Unless its delete check covers the
// case, a new rule needs a word here, or rewrite returns before trying it.
constexpr std::array<std::string_view, 14> kGateWords = {
    "insert ignore", "on duplicate", "greatest", "least",    "timestampdiff", "power(",   "now()",
    "for update",    "truncate",     "values(",  "values (", "date_sub",      "interval", "`"};

// Byte-wise matching: the patterns are ASCII, so this is the ASCII reading of \s, \b and (?i),
// and any bytes of the statement (literals in other scripts) pass through untouched.
RE2::Options bytePatternOptions() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
}

// The patterns, compiled once per process.
struct RewriteRules {
    // Must stay the first member: members are initialised in declaration order, and the patterns
    // below read it.
    const RE2::Options opts = bytePatternOptions();
    RE2 timestampdiffUnit{R"((?i)TIMESTAMPDIFF\s*\(\s*(SECOND|MINUTE|HOUR|DAY)\s*,)", opts};
    RE2 backQuoted{R"(`([a-zA-Z_][a-zA-Z0-9_]*)`)", opts};
    RE2 insertIgnore{R"((?i)\bINSERT\s+IGNORE\s+INTO\b)", opts};
    RE2 onDuplicate{R"((?i)\bON\s+DUPLICATE\s+KEY\s+UPDATE\b)", opts};
    RE2 multiDelete{
        R"((?is)DELETE\s+([a-zA-Z_][a-zA-Z0-9_]*)\s+FROM\s+([a-zA-Z_][a-zA-Z0-9_]*)\s+([a-zA-Z_][a-zA-Z0-9_]*)\s*(.*)$)",
        opts};
    RE2 dateSubNow{
        R"((?i)DATE_SUB\s*\(\s*NOW\s*\(\s*\)\s*,\s*INTERVAL\s+(\?|\d+)\s+(DAY|MINUTE|HOUR|SECOND|MONTH|YEAR)S?\s*\))",
        opts};
    RE2 nowMinusInterval{R"((?i)NOW\s*\(\s*\)\s*-\s*INTERVAL\s+(\d+)\s+(DAY|MINUTE|HOUR|SECOND|MONTH|YEAR)S?)", opts};
    RE2 now{R"((?i)\bNOW\s*\(\s*\))", opts};
    RE2 greatest{R"((?i)\bGREATEST\s*\()", opts};
    RE2 forUpdate{R"((?i)\s+FOR\s+UPDATE\s*$)", opts};
    RE2 truncateTable{R"((?i)\bTRUNCATE\s+TABLE\s+)", opts};
    RE2 valuesRef{R"((?i)\bVALUES\s*\(\s*([a-zA-Z_][a-zA-Z0-9_]*)\s*\))", opts};
};

const RewriteRules& rewriteRules() {
    static const RewriteRules rules;
    return rules;
}

// Left open after 'now', so that callers can add a modifier before the closing parenthesis. The
// format is that of canonicalTimeText, so bound and computed times compare in time order as plain
// texts.
constexpr std::string_view kNowText = "strftime('%Y-%m-%dT%H:%M:%SZ','now'";

// Replaces every non-overlapping match, left to right, with what `make` builds from the groups.
void replaceEach(std::string& text, const RE2& re,
                 const std::function<std::string(const re2::StringPiece* groups)>& make) {
    constexpr int kMaxGroups = 5;
    // Views into text, which therefore stays unchanged until the loop is over.
    re2::StringPiece groups[kMaxGroups];
    const int n = std::min(re.NumberOfCapturingGroups() + 1, kMaxGroups);
    std::string out;
    size_t pos = 0, copied = 0;
    bool any = false;
    while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, groups, n)) {
        const size_t start = groups[0].data() - text.data();
        const size_t end = start + groups[0].size();
        out.append(text, copied, start - copied);
        out += make(groups);
        copied = end;
        any = true;
        pos = end > start ? end : end + 1;  // none of the patterns matches empty; stay safe anyway
    }
    if (!any) return;
    out.append(text, copied, std::string::npos);
    text = std::move(out);
}

// DELETE m FROM messages m WHERE m.id = ? becomes DELETE FROM messages WHERE rowid IN (SELECT
// m.rowid FROM messages m WHERE m.id = ?). In DELETE m FROM messages WHERE id = ? the pattern
// captures WHERE as the alias; it differs from m, so the text comes back unchanged.
std::string deleteThroughAlias(const re2::StringPiece* g) {
    const std::string_view target(g[1].data(), g[1].size());
    const std::string_view table(g[2].data(), g[2].size());
    const std::string_view alias(g[3].data(), g[3].size());
    if (target != alias) return std::string(g[0].data(), g[0].size());
    std::string out = "DELETE FROM ";
    out.append(table).append(" WHERE rowid IN (SELECT ").append(alias).append(".rowid FROM ");
    out.append(table).append(" ").append(alias).append(" ");
    out += text::trimSpace(std::string_view(g[4].data(), g[4].size()));
    out += ")";
    return out;
}

std::string nowMinus(std::string_view amount, std::string_view unit) {
    std::string out(kNowText);
    if (amount == "?") {
        // Inside quotes a ? would be literal text, so it is joined in with || and remains one
        // parameter in the same place. INTERVAL ? DAY gives '-' || ? || ' days', and INTERVAL 7
        // DAY gives '-7 days'.
        out.append(",'-' || ? || ' ").append(unitWords(unit)).append("')");
    } else {
        out.append(",'-").append(amount).append(" ").append(unitWords(unit)).append("')");
    }
    return out;
}

}  // namespace

bool mayNeedRewrite(std::string_view sql) {
    thread_local std::string lower;
    lower.assign(sql);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view word : kGateWords) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return lower.starts_with("delete ") && lower.find(" from ") != std::string::npos;
}

std::string unitWords(std::string_view unit) {
    const std::string u = text::toUpperASCII(unit);
    if (u == "HOUR") return "hours";
    if (u == "YEAR") return "years";
    if (u == "MONTH") return "months";
    if (u == "MINUTE") return "minutes";
    if (u == "SECOND") return "seconds";
    return "days";
}

std::string rewrite(std::string_view sql) {
    std::string s(sql);
    if (!mayNeedRewrite(sql)) return s;
    const RewriteRules& r = rewriteRules();
    auto piece = [](const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); };

    // The quotes make the unit a string argument; a bare SECOND would be read as a column name.
    RE2::GlobalReplace(&s, r.timestampdiffUnit, R"(TIMESTAMPDIFF('\1',)");
    RE2::GlobalReplace(&s, r.backQuoted, R"("\1")");
    RE2::GlobalReplace(&s, r.insertIgnore, "INSERT OR IGNORE INTO");
    RE2::GlobalReplace(&s, r.onDuplicate, "ON CONFLICT DO UPDATE SET");
    replaceEach(s, r.multiDelete, deleteThroughAlias);
    // Both interval forms go before the plain NOW() rule, which would otherwise replace the NOW()
    // they look for.
    replaceEach(s, r.dateSubNow, [&](const re2::StringPiece* g) { return nowMinus(piece(g[1]), piece(g[2])); });
    replaceEach(s, r.nowMinusInterval, [&](const re2::StringPiece* g) { return nowMinus(piece(g[1]), piece(g[2])); });
    RE2::GlobalReplace(&s, r.now, std::string(kNowText) + ")");
    RE2::GlobalReplace(&s, r.greatest, "max(");
    RE2::GlobalReplace(&s, r.forUpdate, "");
    RE2::GlobalReplace(&s, r.truncateTable, "DELETE FROM ");
    // Refers to the row that could not be inserted: VALUES(name) becomes excluded.name. A list
    // such as VALUES (?, ?) does not match, as the pattern takes a single identifier.
    RE2::GlobalReplace(&s, r.valuesRef, R"(excluded.\1)");
    return s;
}

}  // namespace qv::sql::sqlitedb
