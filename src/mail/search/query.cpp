/*
 * Turns a typed search into SQL in two steps that share only the ParsedQuery. Parse cuts the line
 * into words, sorts them into operators and free text, and lets a later operator of the same kind
 * replace an earlier one. BuildSQL then writes joins and conditions, keeping their arguments in
 * separate lists until the end because placeholders are bound by position. BuildIndexCandidates
 * reads the same ParsedQuery and produces a wider preselection, so its terms may drop parts of a
 * criterion but must not demand more than the LIKE conditions do.
 */
#include "mail/search/query.hpp"

#include <array>
#include <chrono>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "sql/search_match.hpp"
#include "util/search_fold.hpp"
#include "util/text.hpp"

namespace qv::mail::search {

namespace {

// Lower-case keyword of the is: and label: operators and its effect on a query.
struct KeywordEffect {
    std::string_view keyword;
    void (*apply)(ParsedQuery&);
};

// Filled at compile time and only read afterwards.
constexpr std::array<KeywordEffect, 10> kKeywords = {{
    {"unread", [](ParsedQuery& q) { q.IsUnread = true; }},
    {"read", [](ParsedQuery& q) { q.IsRead = true; }},
    {"starred", [](ParsedQuery& q) { q.IsStarred = true; }},
    {"sent", [](ParsedQuery& q) { q.Label = "sent"; }},
    {"inbox", [](ParsedQuery& q) { q.Label = "inbox"; }},
    {"trash", [](ParsedQuery& q) { q.Label = "trash"; }},
    {"spam", [](ParsedQuery& q) { q.Label = "spam"; }},
    {"drafts", [](ParsedQuery& q) { q.Label = "drafts"; }},
    {"all-mail", [](ParsedQuery& q) { q.Label = "all-mail"; }},
    {"all", [](ParsedQuery& q) { q.Label = "all-mail"; }},
}};

// Compares exactly, so the caller lowers the text first; on false the query is unchanged. Flags
// add up, while label keywords overwrite each other: "is:sent is:trash" leaves the label "trash".
bool applyKeyword(ParsedQuery& q, std::string_view lowered) {
    for (const auto& k : kKeywords) {
        if (k.keyword == lowered) {
            k.apply(q);
            return true;
        }
    }
    return false;
}

// Reads exactly n decimal digits and accepts no sign or space. On false, out may hold a partial
// number. Callers ask for four digits at most, so the int cannot overflow.
bool searchDigits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// "2024-03-01" or "2024-03-01T10:20:30", both UTC; anything else (extra text included) is no date.
std::optional<Time> searchParseDate(std::string_view v) {
    using namespace std::chrono;
    int y, mo, d;
    // The two permitted lengths also make the fixed positions read below, up to v[16], valid.
    if (v.size() != 10 && v.size() != 19) return std::nullopt;
    if (!searchDigits(v, 0, 4, y) || v[4] != '-' || !searchDigits(v, 5, 2, mo) || v[7] != '-' ||
        !searchDigits(v, 8, 2, d)) {
        return std::nullopt;
    }
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Refuses days the calendar lacks, such as 2023-02-30.
    if (!ymd.ok()) return std::nullopt;
    Time t = Time{sys_days{ymd}.time_since_epoch()};
    // A bare date means its midnight. With the inclusive comparison in BuildSQL,
    // "before:2024-03-01" therefore takes in a message of 00:00:00 that day but none from later in
    // it.
    if (v.size() == 10) return t;
    int hh, mi, ss;
    if (v[10] != 'T' || !searchDigits(v, 11, 2, hh) || v[13] != ':' || !searchDigits(v, 14, 2, mi) || v[16] != ':' ||
        !searchDigits(v, 17, 2, ss)) {
        return std::nullopt;
    }
    if (hh > 23 || mi > 59 || ss > 59) return std::nullopt;
    return t + hours{hh} + minutes{mi} + seconds{ss};
}

// Matches the text at any position. A "%" or "_" in the text is not escaped and stays a wildcard,
// which indexRuns relies on when it cuts at the same two characters.
std::string likePattern(std::string_view text) {
    std::string p;
    p.reserve(text.size() + 2);
    p.push_back('%');
    p.append(text);
    p.push_back('%');
    return p;
}

// Words split at spaces outside double quotes; quotes dropped, empty words left out. Only the
// space separates: a tab stays inside its word.
std::vector<std::string> searchTokenize(std::string_view query) {
    std::vector<std::string> words;
    std::string cur;
    bool quoted = false;
    for (char c : query) {
        // A quote only switches the mode and may stand inside a word: from:"Bob Builder" hi gives
        // the words "from:Bob Builder" and "hi". An unclosed quote runs to the end of the query.
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            if (!cur.empty()) words.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before the next word.
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    return words;
}

}  // namespace

// The label "all-mail" counts as a filter here although BuildSQL adds no condition for it; that is
// how "is:all" can list a whole account.
bool ParsedQuery::HasFilters() const {
    return !Fulltext.empty() || !From.empty() || !To.empty() || !Subject.empty() || !Label.empty() || IsUnread ||
           IsRead || IsStarred || HasAttachment || After.has_value() || Before.has_value();
}

ParsedQuery Parse(std::string_view query) {
    ParsedQuery q;
    const std::string trimmed = text::trimSpace(query);
    if (trimmed.empty()) return q;
    const std::vector<std::string> words = searchTokenize(trimmed);

    std::vector<std::string_view> free;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // Only the first colon splits, so "subject:a:b" has the value "a:b". Quotes are gone by
        // now, so a quoted word with a colon is still read as an operator.
        const size_t colon = word.find(':');
        if (colon == std::string::npos) {
            free.push_back(word);
            continue;
        }
        const std::string key = text::toLower(std::string_view(word).substr(0, colon));
        std::string_view value = std::string_view(word).substr(colon + 1);
        std::string_view taken;  // the following word, when it served as the value
        // "from: bob" reads like "from:bob". The next word is consumed whatever it looks like, so
        // "from: is:unread" searches for the sender text "is:unread".
        if (value.empty() && i + 1 < words.size()) {
            value = taken = words[++i];
        }
        if (key == "from") {
            q.From = value;
        } else if (key == "to") {
            q.To = value;
        } else if (key == "subject") {
            q.Subject = value;
        } else if (key == "is") {
            applyKeyword(q, text::toLower(value));
        } else if (key == "label") {
            std::string lowered = text::toLower(value);
            // Label shares the keyword table with is, so "label:unread" sets the flag; a word
            // outside the table becomes the slug.
            if (!applyKeyword(q, lowered)) q.Label = std::move(lowered);
        } else if (key == "has") {
            const std::string lowered = text::toLower(value);
            if (lowered == "attachment" || lowered == "attachments") q.HasAttachment = true;
        } else if (key == "after" || key == "before") {
            // An unreadable date leaves any earlier bound in place.
            if (auto t = searchParseDate(value)) (key == "after" ? q.After : q.Before) = *t;
        } else {
            // An unknown key is ordinary text, and a word taken as its value is put back behind
            // it: "note: milk" stays "note: milk". The views in free point into words, which must
            // not change until they are joined.
            free.push_back(word);
            if (!taken.empty()) free.push_back(taken);
        }
    }
    for (size_t i = 0; i < free.size(); ++i) {
        if (i) q.Fulltext.push_back(' ');
        q.Fulltext.append(free[i]);
    }
    return q;
}

// Each "?" needs its argument added in the same order, to joinArgs for a join and condArgs for a
// condition. For the label "work" these hold {email} and {email, "work"}, so args is email, email,
// "work" and joinArgCount is 1.
SQLParts BuildSQL(const ParsedQuery& q, std::string_view email, sql::Dialect dialect) {
    std::vector<std::string> joins, conds;
    std::vector<sql::Value> joinArgs, condArgs;

    conds.emplace_back("m.email = ?");
    condArgs.emplace_back(email);

    const bool labelled = !q.Label.empty() && q.Label != "all-mail" && q.Label != "all";
    // Starred is a column of message_flags, not a row in labels. Parse turns "label:starred" into
    // IsStarred, so this label arises only in a ParsedQuery filled in by other means.
    const bool starredLabel = labelled && q.Label == "starred";
    if (starredLabel) {
        joins.emplace_back("JOIN message_flags mf_label ON m.id = mf_label.message_id AND mf_label.email = ?");
        joinArgs.emplace_back(email);
        conds.emplace_back("mf_label.is_starred = TRUE");
    } else if (labelled) {
        joins.emplace_back("JOIN message_labels ml_label ON m.id = ml_label.message_id AND ml_label.email = ?");
        joinArgs.emplace_back(email);
        joins.emplace_back("JOIN labels l_label ON ml_label.label_id = l_label.id");
        conds.emplace_back("l_label.slug = ?");
        condArgs.emplace_back(q.Label);
    }

    if (q.IsUnread || q.IsRead || q.IsStarred) {
        // The starred label has already joined message_flags, so its alias is reused. Otherwise
        // the table is joined once for all three flags; as an inner join it leaves out messages
        // without a flags row.
        std::string a = "mf_label";
        if (!starredLabel) {
            a = "mf_flags";
            joins.emplace_back("JOIN message_flags mf_flags ON m.id = mf_flags.message_id AND mf_flags.email = ?");
            joinArgs.emplace_back(email);
        }
        // Read and unread both leave out archived messages, counting NULL as not archived; starred
        // does not. Asking for read and unread together matches nothing.
        if (q.IsUnread) {
            conds.push_back(a + ".is_read = FALSE AND (" + a + ".is_archived = FALSE OR " + a +
                            ".is_archived IS NULL)");
        }
        if (q.IsRead) {
            conds.push_back(a + ".is_read = TRUE AND (" + a + ".is_archived = FALSE OR " + a + ".is_archived IS NULL)");
        }
        if (q.IsStarred) conds.push_back(a + ".is_starred = TRUE");
    }

    // Letter case and accents aside, the same way on both engines (sql/search_match.hpp).
    auto anyOf = [&](std::initializer_list<std::string_view> columns, const std::string& text) {
        conds.push_back(sql::searchAnyOf(dialect, columns, likePattern(text), condArgs));
    };
    // The free words form one pattern: "red car" looks for that run of text, not for each word by
    // itself.
    if (!q.Fulltext.empty()) anyOf({"m.subject", "m.from_address", "m.from_name", "m.body_text"}, q.Fulltext);
    if (!q.From.empty()) anyOf({"m.from_address", "m.from_name"}, q.From);
    if (!q.To.empty()) anyOf({"m.to_address"}, q.To);
    if (!q.Subject.empty()) anyOf({"m.subject"}, q.Subject);
    if (q.HasAttachment) conds.emplace_back("m.has_attachments = TRUE");
    if (q.After) {
        conds.emplace_back("m.date >= ?");
        condArgs.emplace_back(*q.After);
    }
    if (q.Before) {
        conds.emplace_back("m.date <= ?");
        condArgs.emplace_back(*q.Before);
    }

    SQLParts out;
    out.joins = text::join(joins, "\n");
    out.where = text::join(conds, " AND ");
    out.joinArgCount = joinArgs.size();
    out.args = std::move(joinArgs);
    // Join arguments come first because the joins stand before the WHERE in the caller's
    // statement.
    for (auto& a : condArgs) out.args.push_back(std::move(a));
    return out;
}

namespace {

// The stretches of a LIKE text between its wildcards that the trigram index can look up — those
// of three characters or more (characters, not UTF-8 bytes) — each as an FTS5 string, its
// double quotes doubled. A message the LIKE matches holds every one of them.
std::vector<std::string> indexRuns(std::string_view text) {
    std::vector<std::string> runs;
    std::string run;
    int chars = 0;
    auto close = [&] {
        // A shorter stretch has no trigram to look up. Leaving it out only widens the result:
        // "ab%cdef" yields just "cdef".
        if (chars >= 3) runs.push_back("\"" + run + "\"");
        run.clear();
        chars = 0;
    };
    for (char c : text) {
        if (c == '%' || c == '_') {
            close();
            continue;
        }
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so two characters
        // of three bytes each count as 2, not 6.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
        run.push_back(c);
        if (c == '"') run.push_back('"');
    }
    // The last stretch has no wildcard behind it to close it.
    close();
    return runs;
}

}  // namespace

IndexCandidates BuildIndexCandidates(const ParsedQuery& q) {
    // One MATCH of phrases: the index answers it from its own lists. A LIKE on the index would
    // read every candidate's text back from `messages` to confirm it, which the caller's own
    // LIKE conditions do again anyway.
    std::vector<std::string> terms;
    // Limits each phrase to its criterion's columns with an FTS5 column filter; the doubled braces
    // print as single ones. The sender "bob_smith" gives {from_address from_name} : "bob" and the
    // same filter with "smith".
    auto add = [&](const std::string& text, std::string_view columns) {
        for (const std::string& run : indexRuns(text::searchFold(text)))
            terms.push_back(fmt::format("{{{}}} : {}", columns, run));
    };
    add(q.From, "from_address from_name");
    add(q.To, "to_address");
    add(q.Subject, "subject");
    IndexCandidates out;
    if (terms.empty()) return out;
    out.select = "SELECT rowid AS id FROM messages_fts WHERE messages_fts MATCH ?";
    // The whole expression is bound as a single argument, and a candidate must contain every
    // phrase.
    out.args.emplace_back(text::join(terms, " AND "));
    return out;
}

}  // namespace qv::mail::search
