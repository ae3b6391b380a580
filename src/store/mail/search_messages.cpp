#include "store/mail/search_messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "mail/search/query.hpp"
#include "sql/pool.hpp"
#include "sql/search_index.hpp"
#include "store/id_lists.hpp"
#include "store/mail/messages.hpp"

namespace qv::store {

namespace {

constexpr std::string_view kSearchNewestFirst = "ORDER BY COALESCE(m.internal_date, m.date) DESC, m.id DESC";
constexpr std::string_view kSearchOldestFirst = "ORDER BY COALESCE(m.internal_date, m.date) ASC, m.id ASC";

std::string searchJoinText(const std::string& joins) { return joins.empty() ? std::string() : "\n" + joins; }

mail::search::IndexCandidates indexCandidates(sql::Pool& db, const mail::search::ParsedQuery& parsed) {
    mail::search::IndexCandidates c = mail::search::BuildIndexCandidates(parsed);
    if (c.select.empty() || !sql::hasSearchIndex(db)) return {};
    // The messages the index cannot rule out are candidates as well: the search stays exact.
    c.select += " UNION ";
    c.select += sql::unindexedMessageIDs();
    return c;
}

}  // namespace

Result<MessagePage> SearchMessagesSorted(sql::Pool& db, std::string_view email, std::string_view query, int64_t page,
                                         int64_t pageSize, std::string_view sortOrder) {
    if (query.size() > kMaxSearchQueryBytes) return Error(std::string(kSearchQueryTooLong));
    const mail::search::ParsedQuery parsed = mail::search::Parse(query);
    if (!parsed.HasFilters()) return MessagePage{};
    const mail::search::SQLParts parts = mail::search::BuildSQL(parsed, email, db.dialect());
    const std::string joins = searchJoinText(parts.joins);

    // A page below 1 would give a negative offset and a total below the rows shown.
    const int64_t offset = pageSize * (std::max<int64_t>(page, 1) - 1);

    // One pass over the matches in list order yields both the page's ids and the number of
    // matches. A free-text search reads every body of the account, so a separate COUNT(*)
    // after a full page would double the cost of most first pages.
    // With the substring index, its candidates drive the scan (CROSS JOIN keeps that order)
    // and the LIKE conditions only confirm them; without it every message of the account is read.
    const mail::search::IndexCandidates candidates = indexCandidates(db, parsed);
    std::string from = "messages m";
    std::vector<sql::Value> args;
    if (!candidates.select.empty()) {
        from = "(" + candidates.select + ") fts CROSS JOIN messages m ON m.id = fts.id";
        args = candidates.args;
    }
    args.insert(args.end(), parts.args.begin(), parts.args.end());
    auto idRows = db.queryArgs(
        fmt::format("SELECT m.id FROM {} JOIN message_flags mf ON m.id = mf.message_id AND m.email = mf.email{} "
                    "WHERE {} {}",
                    from, joins, parts.where, sortOrder == "asc" ? kSearchOldestFirst : kSearchNewestFirst),
        args);
    if (!idRows) return idRows.error();
    std::vector<int64_t> ids;
    int64_t matches = 0;
    Status st = idRows->each([&](const sql::Rows& r) -> Status {
        if (matches >= offset && matches - offset < pageSize) {
            int64_t id = 0;
            if (Status rs = r.readInto(0, id); !rs) return rs;
            ids.push_back(id);
        }
        ++matches;
        return Status::Ok();
    });
    if (!st) return st.error();

    MessagePage out;
    if (!ids.empty()) {
        auto rows = db.queryArgs(
            fmt::format(
                "SELECT {} FROM messages m JOIN message_flags mf ON m.id = mf.message_id AND m.email = mf.email "
                "WHERE m.email = ? AND m.id IN ({})",
                detail::kListItemColumns, detail::placeholders(ids.size())),
            detail::argsWithIds({sql::Value(email)}, ids));
        if (!rows) return rows.error();
        std::map<int64_t, MessageListItem> byID;
        st = rows->each([&](const sql::Rows& r) -> Status {
            auto item = detail::scanListItem(r);
            if (!item) return detail::skipUnreadableRow(r, item.error());
            const int64_t id = item->ID;
            byID.emplace(id, std::move(*item));
            return Status::Ok();
        });
        if (!st) return st.error();
        // In list order; a message removed since the first pass is left out.
        for (int64_t id : ids) {
            if (auto it = byID.find(id); it != byID.end()) out.Items.push_back(std::move(it->second));
        }
    }

    if (Status st = attachMessageLabels(db, email, out.Items); !st) return st.error();

    // A full page reports every match; a short one the rows before it and its own.
    const int64_t shown = static_cast<int64_t>(out.Items.size());
    out.Total = shown == pageSize ? matches : offset + shown;
    return out;
}

Result<MessagePage> SearchMessages(sql::Pool& db, std::string_view email, std::string_view query, int64_t page,
                                   int64_t pageSize) {
    return SearchMessagesSorted(db, email, query, page, pageSize, "desc");
}

Result<MessageNeighbors> GetMessageNeighborsSearch(sql::Pool& db, std::string_view email, std::string_view query,
                                                   int64_t id) {
    if (query.size() > kMaxSearchQueryBytes) return Error(std::string(kSearchQueryTooLong));
    const mail::search::ParsedQuery parsed = mail::search::Parse(query);
    if (!parsed.HasFilters()) return MessageNeighbors{};
    mail::search::SQLParts parts = mail::search::BuildSQL(parsed, email, db.dialect());
    ViewFilter view;
    view.Joins = searchJoinText(parts.joins);
    view.Where = " AND " + parts.where;
    const auto split = parts.args.begin() + static_cast<std::ptrdiff_t>(parts.joinArgCount);
    view.JoinArgs.assign(parts.args.begin(), split);
    view.Args.assign(split, parts.args.end());
    if (mail::search::IndexCandidates c = indexCandidates(db, parsed); !c.select.empty()) {
        view.Where += " AND m.id IN (" + c.select + ")";
        view.Args.insert(view.Args.end(), c.args.begin(), c.args.end());
    }
    return neighborsQuery(db, email, view, id);
}

}  // namespace qv::store
