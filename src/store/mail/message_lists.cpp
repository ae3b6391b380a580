#include "store/mail/message_lists.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <unordered_map>

#include "sql/errors.hpp"
#include "sql/link_order.hpp"
#include "sql/mail_counts.hpp"
#include "sql/pool.hpp"
#include "store/exec_status.hpp"
#include "store/generation.hpp"
#include "store/id_lists.hpp"
#include "store/mail/counts_cache.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/messages.hpp"
#include "util/generation_lru.hpp"

namespace qv::store {

namespace {

constexpr std::string_view kMlistFrom =
    " FROM messages m JOIN message_flags mf ON mf.message_id = m.id AND mf.email = m.email";
constexpr std::string_view kMlistLinkJoin = " JOIN message_labels ml ON ml.message_id = m.id AND ml.email = m.email";

// Messages linked to one label; the inbox leaves archived messages out.
ViewFilter mlistLabelView(const Label& label) {
    ViewFilter v;
    v.Joins = kMlistLinkJoin;
    v.Where = " AND ml.label_id = ?";
    v.Args.emplace_back(label.ID);
    if (label.Slug == "inbox") v.Where += " AND mf.is_archived = FALSE";
    return v;
}

ViewFilter mlistStarredView() {
    ViewFilter v;
    v.Where = " AND mf.is_starred = TRUE AND mf.is_archived = FALSE";
    return v;
}

// Messages linked to any label of the trash subtree, each once.
ViewFilter mlistTrashView(std::string_view email, const std::vector<int64_t>& subtree) {
    ViewFilter v;
    v.Where = fmt::format(
        " AND m.id IN (SELECT tl.message_id FROM message_labels tl WHERE tl.email = ? AND tl.label_id IN ({}))",
        detail::placeholders(subtree.size()));
    v.Args.emplace_back(email);
    for (int64_t id : subtree) v.Args.emplace_back(id);
    return v;
}

// The view of a slug whose label exists, as the sorted list and the neighbours read it.
Result<ViewFilter> mlistSubtreeView(sql::Pool& db, std::string_view email, const Label& label) {
    if (label.Slug == "starred") return mlistStarredView();
    if (label.Slug == "all-mail") return ViewFilter{};
    if (label.Slug != "trash") return mlistLabelView(label);
    auto subtree = labelSubtreeIDs(db, email, "trash");
    if (!subtree) return subtree.error();
    if (subtree->empty()) subtree->push_back(label.ID);
    return mlistTrashView(email, *subtree);
}

// The arguments of "<joins> WHERE m.email = ?<where>", in text order.
std::vector<sql::Value> mlistArgs(std::string_view email, const ViewFilter& v) {
    std::vector<sql::Value> args = v.JoinArgs;
    args.emplace_back(email);
    args.insert(args.end(), v.Args.begin(), v.Args.end());
    return args;
}

// Each list item's spam mark, read with the item: the verdicts are unique per message, so the
// join adds no row, and a message without one reads NULLs. Follows kListItemColumns and the
// joins of `messages m` (it binds no argument).
constexpr std::string_view kMlistMarkColumns = ", s.score, s.is_spam";
constexpr std::string_view kMlistMarkJoin = " LEFT JOIN spam_scores s ON s.email = m.email AND s.message_id = m.id";

// A row of kListItemColumns followed by kMlistMarkColumns.
Result<MessageListItem> mlistScanMarkedItem(const sql::ColumnReader& r) {
    auto item = detail::scanListItem(r);
    if (!item) return item;
    std::optional<bool> isSpam;
    Status st = r.readInto(detail::kListItemWidth, item->SpamScore);
    if (st) st = r.readInto(detail::kListItemWidth + 1, isSpam);
    if (!st) return st.error();
    item->IsSpam = isSpam.value_or(false);
    return item;
}

// The items of a query selecting kListItemColumns and kMlistMarkColumns, in its order. With
// `lastKey`, the query selects one text column more, and the last row's text of it is kept
// there as it stands (nothing when that row has none).
Result<std::vector<MessageListItem>> mlistReadItems(sql::Pool& db, const std::string& query,
                                                    std::span<const sql::Value> args, size_t expected = 0,
                                                    std::optional<std::string>* lastKey = nullptr) {
    auto rows = db.queryArgs(query, args);
    if (!rows) return rows.error();
    std::vector<MessageListItem> items;
    items.reserve(expected);
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        auto item = mlistScanMarkedItem(r);
        if (!item) return detail::skipUnreadableRow(r, item.error());
        items.push_back(std::move(*item));
        if (lastKey) {
            if (Status k = r.readInto(detail::kListItemWidth + 2, *lastKey); !k) return k;
        }
        return Status::Ok();
    });
    if (!st) return st.error();
    return items;
}

}  // namespace

// The account's few labels once, in the order each message's list takes, and then only the
// links: cheaper than reading a label's texts again for every link of the page.
Status attachMessageLabels(sql::Pool& db, std::string_view email, std::span<MessageListItem> items) {
    if (items.empty()) return Status::Ok();
    auto labels = detail::scanShortLabels(
        db.query("SELECT l.id, l.email, l.name, l.slug, l.color, l.is_system FROM labels l WHERE l.email = ? "
                 "ORDER BY l.sort_order, l.name, l.id",
                 email));
    if (!labels) return labels.error();
    std::unordered_map<int64_t, size_t> rank;
    rank.reserve(labels->size());
    for (size_t i = 0; i < labels->size(); ++i) rank.emplace((*labels)[i].ID, i);
    std::unordered_map<int64_t, size_t> at;
    at.reserve(items.size());
    std::vector<int64_t> ids;
    ids.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        at.emplace(items[i].ID, i);
        ids.push_back(items[i].ID);
    }
    // ranks[i]: item i's labels as indexes into `labels`, sorted into the list's order below.
    std::vector<std::vector<size_t>> ranks(items.size());
    Status st = detail::forEachIdChunk(ids, [&](std::span<const int64_t> chunk) -> Status {
        auto links = db.queryArgs(fmt::format("SELECT ml.message_id, ml.label_id FROM message_labels ml "
                                              "WHERE ml.email = ? AND ml.message_id IN ({})",
                                              detail::placeholders(chunk.size())),
                                  detail::argsWithIds({email}, chunk));
        if (!links) return links.error();
        return links->each([&](const sql::Rows& r) -> Status {
            int64_t messageID = 0, labelID = 0;
            if (Status s = r.scan(messageID, labelID); !s) return s;
            // A link to a label the account does not have joins nothing.
            const auto l = rank.find(labelID);
            const auto m = at.find(messageID);
            if (l != rank.end() && m != at.end()) ranks[m->second].push_back(l->second);
            return Status::Ok();
        });
    });
    if (!st) return st.error();
    for (size_t i = 0; i < items.size(); ++i) {
        std::sort(ranks[i].begin(), ranks[i].end());
        std::vector<Label>& list = items[i].Labels;
        list.clear();
        list.reserve(ranks[i].size());
        for (size_t r : ranks[i]) list.push_back((*labels)[r]);
    }
    return Status::Ok();
}

namespace {

// The two sides of a join of label links against flagged messages: the links, counted, and the
// flagged messages (`condition` on message_flags), counted only up to one more than the links —
// enough to tell the smaller side without walking a large one.
struct MlistSides {
    int64_t links = 0;
    int64_t flagged = 0;
    bool flagsSmaller() const { return flagged <= links; }
};

Result<MlistSides> mlistSides(sql::Pool& db, std::string_view linksQuery, std::span<const sql::Value> linkArgs,
                              std::string_view email, std::string_view condition) {
    auto links = detail::queryCount(db, linksQuery, linkArgs);
    if (!links) return links.error();
    if (*links == 0) return MlistSides{};
    const sql::Value args[] = {email, *links + 1};
    auto flagged = detail::queryCount(
        db,
        fmt::format("SELECT COUNT(*) FROM (SELECT 1 FROM message_flags WHERE email = ? AND {} LIMIT ?) a", condition),
        args);
    if (!flagged) return flagged.error();
    return MlistSides{*links, *flagged};
}

// Messages in the inbox that are not archived: the inbox links less the links of archived
// messages. See mlistTotal for why counting links this way equals counting the joined rows.
// Archiving drops the inbox link, so the archived ones still linked are usually none; they are
// found from the smaller side, the inbox links or the archived flags (that side is only
// counted up to the other's size), so a large archive is not walked after every change.
Result<int64_t> mlistInboxNotArchived(sql::Pool& db, std::string_view email, int64_t inboxID) {
    const sql::Value linkArgs[] = {email, inboxID};
    auto sides = mlistSides(db, "SELECT COUNT(*) FROM message_labels WHERE email = ? AND label_id = ?", linkArgs, email,
                            "is_archived = TRUE");
    if (!sides) return sides.error();
    if (sides->flagged == 0) return sides->links;
    auto linkedArchived = sides->flagsSmaller()
                              ? detail::queryCount(db,
                                                   "SELECT COUNT(*) FROM message_flags mf CROSS JOIN message_labels ml "
                                                   "ON ml.email = mf.email AND ml.message_id = mf.message_id "
                                                   "WHERE mf.email = ? AND mf.is_archived = TRUE AND ml.label_id = ?",
                                                   linkArgs)
                              : detail::queryCount(db,
                                                   "SELECT COUNT(*) FROM message_labels ml CROSS JOIN message_flags mf "
                                                   "ON mf.email = ml.email AND mf.message_id = ml.message_id "
                                                   "WHERE ml.email = ? AND ml.label_id = ? AND mf.is_archived = TRUE",
                                                   linkArgs);
    if (!linkedArchived) return linkedArchived.error();
    return sides->links - *linkedArchived;
}

// One label's row of the counts the store keeps (sql/mail_counts.hpp); none when the store
// does not keep them, so the caller counts with queries. A label without links has no row yet.
struct KeptCounts {
    int64_t links = 0, archived = 0, unreadLive = 0, unreadAll = 0, readLive = 0;
};

Result<std::optional<KeptCounts>> mlistKeptCounts(sql::Pool& db, std::string_view email, int64_t labelID) {
    if (!sql::mailCountsKept(db)) return std::optional<KeptCounts>();
    auto rows = db.query(
        "SELECT links, archived, unread_live, unread_all, read_live FROM label_counts "
        "WHERE email = ? AND label_id = ?",
        email, labelID);
    if (!rows) return rows.error();
    KeptCounts c;
    Status st = rows->each(
        [&](const sql::Rows& r) { return r.scan(c.links, c.archived, c.unreadLive, c.unreadAll, c.readLive); });
    if (!st) return st.error();
    return std::optional<KeptCounts>(c);
}

// The inbox's messages that are not archived: kept, or counted.
Result<int64_t> mlistInboxLive(sql::Pool& db, std::string_view email, int64_t inboxID) {
    auto kept = mlistKeptCounts(db, email, inboxID);
    if (!kept) return kept.error();
    if (*kept) return (*kept)->links - (*kept)->archived;
    return mlistInboxNotArchived(db, email, inboxID);
}

// The view's total. Where the joins add nothing it counts one index alone: a message gets its
// links only after its flags row exists and loses both together, and a flags row always has its
// message (foreign key), so these counts equal the joined count over the rows the page reads.
// That matters: the joined count costs two index probes per message of a large inbox.
Result<int64_t> mlistTotal(sql::Pool& db, std::string_view email, const Label& label, const ViewFilter& view) {
    if (label.Slug == "all-mail") {
        const sql::Value args[] = {email};
        return detail::queryCount(db, "SELECT COUNT(*) FROM message_flags WHERE email = ?", args);
    }
    if (label.Slug == "starred") {
        const sql::Value args[] = {email};
        return detail::queryCount(db,
                                  "SELECT COUNT(*) FROM message_flags WHERE email = ? AND is_starred = TRUE "
                                  "AND is_archived = FALSE",
                                  args);
    }
    if (label.Slug == "inbox") return mlistInboxLive(db, email, label.ID);
    if (label.Slug != "trash") {
        auto kept = mlistKeptCounts(db, email, label.ID);
        if (!kept) return kept.error();
        if (*kept) return (*kept)->links;
        const sql::Value args[] = {email, label.ID};
        return detail::queryCount(db, "SELECT COUNT(*) FROM message_labels WHERE email = ? AND label_id = ?", args);
    }
    return detail::queryCount(
        db, fmt::format("SELECT COUNT(*){}{} WHERE m.email = ?{}", kMlistFrom, view.Joins, view.Where),
        mlistArgs(email, view));
}

// The counts cache's name of a view's total.
std::string mlistTotalKey(const Label& label) { return fmt::format("total {} {}", label.ID, label.Slug); }

// A message id with its sort time within one branch of the page search.
struct MlistKeyed {
    int64_t id = 0;
    std::optional<Time> key;
};

Result<std::vector<MlistKeyed>> mlistReadKeyed(sql::Pool& db, const std::string& query,
                                               std::span<const sql::Value> args) {
    auto rows = db.queryArgs(query, args);
    if (!rows) return rows.error();
    std::vector<MlistKeyed> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        MlistKeyed k;
        if (Status s = r.scan(k.id, k.key); !s) return detail::skipUnreadableRow(r, s.error());
        out.push_back(std::move(k));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

// Up to this depth (offset + page size) the dated part is first looked for in a window of the
// account's newest (or oldest) messages.
constexpr int64_t kMlistWindowDepth = 1000;

// The ids of one page in sort order, without sorting the whole view. The sort key is
// COALESCE(internal_date, date), so the view splits into messages with an internal date,
// which the (email, internal_date) index yields in key order, and the usually few without
// one, which the (email, internal_date, date) index yields in date order. Each part's first
// `depth` rows are read and merged here; when there are no undated messages the page is the
// dated part's own slice, so even a deep page reads only ids from the index.
//
// For shallow pages the dated part first looks only at the account's newest (or oldest)
// messages in a window several times the depth: in a dense view such as the inbox that
// window already holds the whole answer, at a cost bounded by the window, not by the
// mailbox. A sparse view falls back to the plain sorted read of that part.
Result<std::vector<int64_t>> mlistPageIDs(sql::Pool& db, std::string_view email, const ViewFilter& view, int64_t offset,
                                          int64_t pageSize, bool oldestFirst) {
    const int64_t depth = offset + pageSize;
    const std::string_view dir = oldestFirst ? "ASC" : "DESC";
    const std::vector<sql::Value> viewArgs = mlistArgs(email, view);

    std::vector<sql::Value> undatedArgs = viewArgs;
    undatedArgs.emplace_back(depth);
    auto undated = mlistReadKeyed(db,
                                  fmt::format("SELECT m.id, m.date{1}{2} WHERE m.email = ? AND m.internal_date IS NULL"
                                              "{3} ORDER BY m.date {0}, m.id {0} LIMIT ?",
                                              dir, kMlistFrom, view.Joins, view.Where),
                                  undatedArgs);
    if (!undated) return undated.error();

    const bool datedOnly = undated->empty();
    const int64_t skip = datedOnly ? offset : 0;
    const int64_t take = datedOnly ? pageSize : depth;
    Result<std::vector<MlistKeyed>> dated = std::vector<MlistKeyed>{};
    bool windowHeldAll = false;
    if (depth <= kMlistWindowDepth) {
        std::vector<sql::Value> args{email, std::max<int64_t>(8 * depth, 400)};
        args.insert(args.end(), viewArgs.begin(), viewArgs.end());
        args.emplace_back(take);
        args.emplace_back(skip);
        dated = mlistReadKeyed(
            db,
            fmt::format("SELECT m.id, m.internal_date FROM (SELECT w.id FROM messages w WHERE w.email = ? "
                        "AND w.internal_date IS NOT NULL ORDER BY w.internal_date {0}, w.id {0} LIMIT ?) win "
                        "JOIN messages m ON m.id = win.id JOIN message_flags mf ON mf.message_id = m.id "
                        "AND mf.email = m.email{1} WHERE m.email = ?{2} ORDER BY m.internal_date {0}, m.id {0} "
                        "LIMIT ? OFFSET ?",
                        dir, view.Joins, view.Where),
            args);
        if (!dated) return dated.error();
        windowHeldAll = static_cast<int64_t>(dated->size()) == take;
    }
    if (!windowHeldAll) {
        std::vector<sql::Value> args = viewArgs;
        args.emplace_back(take);
        args.emplace_back(skip);
        dated = mlistReadKeyed(db,
                               fmt::format("SELECT m.id, m.internal_date{1}{2} WHERE m.email = ? "
                                           "AND m.internal_date IS NOT NULL{3} ORDER BY m.internal_date {0}, m.id {0} "
                                           "LIMIT ? OFFSET ?",
                                           dir, kMlistFrom, view.Joins, view.Where),
                               args);
        if (!dated) return dated.error();
    }

    std::vector<MlistKeyed> all = std::move(*dated);
    all.insert(all.end(), undated->begin(), undated->end());
    // No time sorts lowest (nullopt < any time), as in SQL.
    std::sort(all.begin(), all.end(), [&](const MlistKeyed& a, const MlistKeyed& b) {
        return oldestFirst ? std::tie(a.key, a.id) < std::tie(b.key, b.id)
                           : std::tie(b.key, b.id) < std::tie(a.key, a.id);
    });
    std::vector<int64_t> ids;
    for (int64_t i = offset - skip; i < depth - skip && i < static_cast<int64_t>(all.size()); ++i)
        ids.push_back(all[i].id);
    return ids;
}

// The list items of the account's messages with these ids, in the ids' order.
Result<std::vector<MessageListItem>> mlistItemsByID(sql::Pool& db, std::string_view email,
                                                    const std::vector<int64_t>& ids) {
    if (ids.empty()) return std::vector<MessageListItem>{};
    auto items =
        mlistReadItems(db,
                       fmt::format("SELECT {}{}{}{} WHERE m.email = ? AND m.id IN ({})", detail::kListItemColumns,
                                   kMlistMarkColumns, kMlistFrom, kMlistMarkJoin, detail::placeholders(ids.size())),
                       detail::argsWithIds({email}, ids), ids.size());
    if (!items) return items.error();
    std::unordered_map<int64_t, size_t> pos;
    pos.reserve(ids.size());
    // An id asked twice takes its last place.
    for (size_t i = 0; i < ids.size(); ++i) pos.insert_or_assign(ids[i], i);
    std::sort(items->begin(), items->end(),
              [&](const MessageListItem& a, const MessageListItem& b) { return pos[a.ID] < pos[b.ID]; });
    return items;
}

// Where a page of a label's list ended at a store generation: the sort key of its last link,
// as the index holds it. The next page of the same list then starts right after that key
// instead of walking every link before it again, which is what makes deep pages cost more
// than the first: reading pages in turn (scrolling down) finds the previous one's end here.
struct MlistPageEnd {
    std::string sortTime;
    int64_t messageID = 0;
};

util::GenerationLru<MlistPageEnd>& mlistPageEnds() {
    static util::GenerationLru<MlistPageEnd> ends(256);
    return ends;
}

// The page end of a label's list, in one order, after its first `end` links.
std::string mlistPageEndKey(const sql::Pool& db, std::string_view email, int64_t labelID, bool oldestFirst,
                            int64_t end) {
    return CacheKey(db, email, fmt::format("page end {} {} {}", labelID, oldestFirst ? "asc" : "desc", end));
}

// A label's page from its links alone (sql/link_order.hpp): one walk of the index on (email,
// label_id, sort_time, message_id), which holds the list order, however deep the page, and the
// page's items read in the same statement. None when the store keeps no such order or the
// view is not a label's links. The inbox leaves
// archived messages out; archiving drops the inbox link, so when the kept counts say that no
// archived message is linked the walk checks nothing else. The result is the plain read's:
// a link's flags row exists from before the link, as the totals already rely on.
Result<std::optional<std::vector<MessageListItem>>> mlistLinkPageItems(uint64_t generation, sql::Pool& db,
                                                                       std::string_view email, const Label& label,
                                                                       int64_t offset, int64_t pageSize,
                                                                       bool oldestFirst) {
    using Items = std::optional<std::vector<MessageListItem>>;
    if (label.Slug == "starred" || label.Slug == "all-mail" || label.Slug == "trash") return Items();
    if (!sql::linkOrderKept(db)) return Items();
    // The archived ones are read once into a list the walk looks each link up in: cheaper
    // than a lookup of every link's flags row.
    std::string_view archivedCheck;
    std::vector<sql::Value> args{email, label.ID};
    if (label.Slug == "inbox") {
        auto kept = mlistKeptCounts(db, email, label.ID);
        if (!kept) return kept.error();
        if (!*kept || (*kept)->archived > 0) {
            archivedCheck =
                " AND ml.message_id NOT IN (SELECT a.message_id FROM message_flags a "
                "WHERE a.email = ? AND a.is_archived = TRUE)";
            args.emplace_back(email);
        }
    }
    const std::string_view dir = oldestFirst ? "ASC" : "DESC";
    const size_t fullPage = static_cast<size_t>(std::max<int64_t>(pageSize, 0));
    // Page ends are kept on SQLite only, where the generation tells when they hold; there the
    // index takes "(sort_time, message_id) beyond the end" as the start of its walk.
    const bool endsKept = cachesMayServe(db) && db.dialect() == sql::Dialect::SQLite && pageSize > 0;
    auto read = [&](const MlistPageEnd* after, std::optional<std::string>* lastKey) {
        std::vector<sql::Value> a = args;
        if (after) {
            a.emplace_back(after->sortTime);
            a.emplace_back(after->messageID);
        }
        a.emplace_back(pageSize);
        a.emplace_back(after ? 0 : offset);
        a.emplace_back(email);
        return mlistReadItems(
            db,
            fmt::format("SELECT {2}{3}{5} FROM (SELECT ml.message_id, ml.sort_time FROM message_labels ml "
                        "WHERE ml.email = ? AND ml.label_id = ?{1}{6} ORDER BY ml.sort_time {0}, ml.message_id {0} "
                        "LIMIT ? OFFSET ?) p JOIN messages m ON m.id = p.message_id "
                        "JOIN message_flags mf ON mf.message_id = m.id AND mf.email = m.email{4} "
                        "WHERE m.email = ? ORDER BY p.sort_time {0}, p.message_id {0}",
                        dir, archivedCheck, detail::kListItemColumns, kMlistMarkColumns, kMlistMarkJoin,
                        // The key exactly as stored, and only a text: bound back, it compares as the index does.
                        lastKey ? ", CASE WHEN typeof(p.sort_time) = 'text' THEN p.sort_time END" : "",
                        !after        ? ""
                        : oldestFirst ? " AND (ml.sort_time, ml.message_id) > (?, ?)"
                                      : " AND (ml.sort_time, ml.message_id) < (?, ?)"),
            a, fullPage, lastKey);
    };
    std::optional<std::string> lastKey;
    std::optional<std::string>* keep = endsKept ? &lastKey : nullptr;
    Result<std::vector<MessageListItem>> items = std::vector<MessageListItem>{};
    std::optional<MlistPageEnd> from;
    if (endsKept && offset > 0)
        from = mlistPageEnds().find(mlistPageEndKey(db, email, label.ID, oldestFirst, offset), generation);
    if (from) {
        // Links without a time compare as none of the keys: they sort lowest, so only a full
        // page from the key is sure to hold no gap; anything less is read by position.
        items = read(&*from, keep);
        if (items && items->size() < fullPage) from.reset();
    }
    if (!from) items = read(nullptr, keep);
    if (!items) return items.error();
    // A full page with a time on its last link tells where the next one starts.
    if (lastKey && items->size() == fullPage)
        mlistPageEnds().put(mlistPageEndKey(db, email, label.ID, oldestFirst, offset + pageSize), generation,
                            MlistPageEnd{std::move(*lastKey), items->back().ID});
    return Items(std::move(*items));
}

}  // namespace

Result<MessagePage> GetMessageListSorted(sql::Pool& db, std::string_view email, std::string_view slug, int64_t page,
                                         int64_t pageSize, std::string_view sortSetting) {
    // Before the label and the trash subtree are read: the total depends on them too.
    const uint64_t countGeneration = StoreGeneration(db);
    auto label = GetLabelBySlug(db, email, slug);
    if (!label) return label.error();
    if (!*label) return labelNotFound(slug);
    auto view = mlistSubtreeView(db, email, **label);
    if (!view) return view.error();

    const Label& viewLabel = **label;
    auto total = cachedCountAt<int64_t>(countGeneration, db, email, mlistTotalKey(viewLabel),
                                        [&] { return mlistTotal(db, email, viewLabel, *view); });
    if (!total) return total.error().wrap("count error");

    const bool oldestFirst = sortSetting == "asc";
    const int64_t offset = (std::max<int64_t>(page, 1) - 1) * pageSize;
    auto linked = mlistLinkPageItems(countGeneration, db, email, viewLabel, offset, pageSize, oldestFirst);
    if (!linked) return linked.error();
    Result<std::vector<MessageListItem>> items = std::vector<MessageListItem>{};
    if (*linked) {
        items = std::move(**linked);
    } else {
        auto ids = mlistPageIDs(db, email, *view, offset, pageSize, oldestFirst);
        if (!ids) return ids.error();
        items = mlistItemsByID(db, email, *ids);
    }
    if (!items) return items.error();
    if (Status st = attachMessageLabels(db, email, *items); !st) return st.error();
    return MessagePage{std::move(*items), *total};
}

Result<std::vector<MessageListItem>> GetMessageListItems(sql::Pool& db, std::string_view email,
                                                         const std::vector<int64_t>& ids) {
    auto items = mlistItemsByID(db, email, ids);
    if (!items) return items.error();
    if (Status st = attachMessageLabels(db, email, *items); !st) return st.error();
    return items;
}

Result<MessageNeighbors> neighborsQuery(sql::Pool& db, std::string_view email, const ViewFilter& view, int64_t id) {
    // The reference time comes from the account's own row: another account's message, like a
    // message without any time, gives NULL and so no neighbours.
    constexpr std::string_view kRef =
        "(SELECT COALESCE(r.internal_date, r.date) FROM messages r WHERE r.id = ? AND r.email = ?)";
    // As for pages, messages with and without an internal date are searched apart, each on its
    // own key, so the first can walk the (email, internal_date) index from the reference time.
    // "key <= ref AND (key < ref OR id < x)" is "key < ref, or equal with a lower id" in a form
    // that bounds the index range on both sides.
    auto nearest = [&](std::string_view key, std::string_view which, bool older) -> Result<std::optional<MlistKeyed>> {
        const std::string_view cmp = older ? "<" : ">";
        std::vector<sql::Value> args = mlistArgs(email, view);
        for (int i = 0; i < 2; ++i) {
            args.emplace_back(id);
            args.emplace_back(email);
        }
        args.emplace_back(id);
        auto rows = mlistReadKeyed(
            db,
            fmt::format("SELECT m.id, {0}{1}{2} WHERE m.email = ?{3} AND {4} AND {0} {5}= {6} AND ({0} {5} {6} "
                        "OR m.id {5} ?) ORDER BY {0} {7}, m.id {7} LIMIT 1",
                        key, kMlistFrom, view.Joins, view.Where, which, cmp, kRef, older ? "DESC" : "ASC"),
            args);
        if (!rows) return rows.error();
        if (rows->empty()) return std::optional<MlistKeyed>();
        return std::optional<MlistKeyed>(rows->front());
    };
    auto side = [&](bool older) -> Result<int64_t> {
        auto dated = nearest("m.internal_date", "m.internal_date IS NOT NULL", older);
        if (!dated) return dated.error();
        auto undated = nearest("m.date", "m.internal_date IS NULL", older);
        if (!undated) return undated.error();
        if (!*dated || !*undated) return *dated ? (*dated)->id : *undated ? (*undated)->id : 0;
        const MlistKeyed& a = **dated;
        const MlistKeyed& b = **undated;
        const bool aNearer =
            older ? std::tie(b.key, b.id) < std::tie(a.key, a.id) : std::tie(a.key, a.id) < std::tie(b.key, b.id);
        return aNearer ? a.id : b.id;
    };
    auto older = side(true);
    if (!older) return older.error();
    auto newer = side(false);
    if (!newer) return newer.error();
    return MessageNeighbors{*older, *newer};
}

Result<MessageNeighbors> GetMessageNeighbors(sql::Pool& db, std::string_view email, std::string_view slug, int64_t id) {
    auto label = GetLabelBySlug(db, email, slug);
    if (!label) return label.error();
    ViewFilter view;
    if (slug == "starred") {
        view = mlistStarredView();
    } else if (slug != "all-mail") {
        if (!*label) return labelNotFound(slug);
        auto v = mlistSubtreeView(db, email, **label);
        if (!v) return v.error();
        view = std::move(*v);
    }
    return neighborsQuery(db, email, view, id);
}

Result<std::vector<MessageListItem>> GetNewMessagesSince(sql::Pool& db, std::string_view email, std::string_view slug,
                                                         int64_t sinceID, int64_t limit) {
    ViewFilter view;
    if (slug == "starred") {
        view = mlistStarredView();
    } else if (slug != "all-mail") {
        auto label = GetLabelBySlug(db, email, slug);
        if (!label || !*label) return labelNotFound(slug);
        view = mlistLabelView(**label);
    }
    std::vector<sql::Value> args = mlistArgs(email, view);
    args.emplace_back(sinceID);
    args.emplace_back(limit);
    auto items = mlistReadItems(
        db,
        fmt::format("SELECT {}{}{}{}{} WHERE m.email = ?{} AND m.id > ? ORDER BY m.id DESC LIMIT ?",
                    detail::kListItemColumns, kMlistMarkColumns, kMlistFrom, view.Joins, kMlistMarkJoin, view.Where),
        args);
    if (!items) return items.error();
    (void)attachMessageLabels(db, email, *items);
    return items;
}

namespace {
Status mlistAddCounts(sql::Pool& db, std::string_view query, std::span<const sql::Value> args,
                      std::map<int64_t, int64_t>& out) {
    auto rows = db.queryArgs(query, args);
    if (!rows) return rows.error();
    return rows->each([&](const sql::Rows& r) -> Status {
        int64_t label = 0, n = 0;
        if (Status s = r.scan(label, n); !s) return s;
        out[label] += n;
        return Status::Ok();
    });
}

// From the kept counts: archived messages count in the spam and trash labels only.
Result<std::map<int64_t, int64_t>> mlistKeptUnreadCounts(sql::Pool& db, std::string_view email) {
    std::map<int64_t, int64_t> out;
    const sql::Value acct[] = {email};
    if (Status st = mlistAddCounts(db,
                                   "SELECT c.label_id, CASE WHEN l.slug IN ('spam', 'trash') THEN c.unread_all "
                                   "ELSE c.unread_live END FROM label_counts c JOIN labels l ON l.id = c.label_id "
                                   "AND l.email = c.email WHERE c.email = ?",
                                   acct, out);
        !st)
        return st.error();
    std::erase_if(out, [](const auto& kv) { return kv.second == 0; });
    return out;
}

Result<std::map<int64_t, int64_t>> mlistUnreadCounts(sql::Pool& db, std::string_view email) {
    if (sql::mailCountsKept(db)) return mlistKeptUnreadCounts(db, email);
    // Unread messages that are not archived, driven from the unread flags (index on email,
    // is_read, is_archived, message_id), so the work grows with the unread messages, not with
    // the mailbox. CROSS JOIN keeps the flags as the outer loop on SQLite (elsewhere it is a
    // plain join).
    std::map<int64_t, int64_t> out;
    const sql::Value acct[] = {email};
    if (Status st =
            mlistAddCounts(db,
                           "SELECT ml.label_id, COUNT(*) FROM message_flags mf "
                           "CROSS JOIN message_labels ml ON ml.message_id = mf.message_id AND ml.email = mf.email "
                           "WHERE mf.email = ? AND mf.is_read = FALSE AND mf.is_archived = FALSE "
                           "GROUP BY ml.label_id",
                           acct, out);
        !st)
        return st.error();

    // Archived ones count in the spam and trash labels only: found from the smaller side, their
    // links or the unread archived flags (counted only up to the links), so neither a large
    // spam folder nor a large unread archive is walked after every change.
    auto sides = mlistSides(db,
                            "SELECT COUNT(*) FROM labels sl CROSS JOIN message_labels ml "
                            "ON ml.email = sl.email AND ml.label_id = sl.id "
                            "WHERE sl.email = ? AND sl.slug IN ('spam', 'trash')",
                            acct, email, "is_read = FALSE AND is_archived = TRUE");
    if (!sides) return sides.error();
    if (sides->flagged == 0) return out;
    Status st = mlistAddCounts(
        db,
        sides->flagsSmaller()
            ? "SELECT ml.label_id, COUNT(*) FROM message_flags mf "
              "CROSS JOIN message_labels ml ON ml.message_id = mf.message_id AND ml.email = mf.email "
              "JOIN labels sl ON sl.id = ml.label_id AND sl.email = ml.email AND sl.slug IN ('spam', 'trash') "
              "WHERE mf.email = ? AND mf.is_read = FALSE AND mf.is_archived = TRUE GROUP BY ml.label_id"
            : "SELECT ml.label_id, COUNT(*) FROM labels sl "
              "CROSS JOIN message_labels ml ON ml.email = sl.email AND ml.label_id = sl.id "
              "CROSS JOIN message_flags mf ON mf.email = ml.email AND mf.message_id = ml.message_id "
              "WHERE sl.email = ? AND sl.slug IN ('spam', 'trash') AND mf.is_read = FALSE "
              "AND mf.is_archived = TRUE GROUP BY ml.label_id",
        acct, out);
    if (!st) return st.error();
    return out;
}

constexpr std::string_view kMlistUnreadByLabel = "unread by label";

// The inbox's unread, not archived messages: the inbox's entry of the per-label unread counts
// when those are current (a page reads both), else counted alone from the unread flags.
Result<int64_t> mlistInboxUnread(uint64_t generation, sql::Pool& db, std::string_view email, int64_t inboxID) {
    if (auto byLabel = currentCount<std::map<int64_t, int64_t>>(generation, db, email, kMlistUnreadByLabel)) {
        const auto it = byLabel->find(inboxID);
        return it == byLabel->end() ? int64_t{0} : it->second;
    }
    return cachedCountAt<int64_t>(generation, db, email, "inbox unread", [&]() -> Result<int64_t> {
        auto kept = mlistKeptCounts(db, email, inboxID);
        if (!kept) return kept.error();
        if (*kept) return (*kept)->unreadLive;
        const sql::Value args[] = {email, inboxID};
        return detail::queryCount(
            db,
            "SELECT COUNT(*) FROM message_flags mf CROSS JOIN message_labels ml "
            "ON ml.email = mf.email AND ml.message_id = mf.message_id "
            "WHERE mf.email = ? AND mf.is_read = FALSE AND mf.is_archived = FALSE AND ml.label_id = ?",
            args);
    });
}
}  // namespace

Result<std::map<int64_t, int64_t>> GetUnreadCounts(sql::Pool& db, std::string_view email) {
    return cachedCount<std::map<int64_t, int64_t>>(db, email, kMlistUnreadByLabel,
                                                   [&] { return mlistUnreadCounts(db, email); });
}

Result<InboxCounts> GetInboxCounts(sql::Pool& db, std::string_view email) {
    const uint64_t generation = StoreGeneration(db);
    auto inbox = GetLabelBySlug(db, email, "inbox");
    if (!inbox) return inbox.error();
    if (!*inbox) return InboxCounts{};
    const Label& label = **inbox;
    auto unread = mlistInboxUnread(generation, db, email, label.ID);
    if (!unread) return unread.error();
    // The inbox list's own total.
    auto total = cachedCountAt<int64_t>(generation, db, email, mlistTotalKey(label),
                                        [&] { return mlistInboxLive(db, email, label.ID); });
    if (!total) return total.error();
    return InboxCounts{*total, *unread};
}

Result<int64_t> GetTotalUnread(sql::Pool& db, std::string_view email) {
    const uint64_t generation = StoreGeneration(db);
    auto inbox = GetLabelBySlug(db, email, "inbox");
    if (!inbox) return inbox.error();
    if (!*inbox) return int64_t{0};
    return mlistInboxUnread(generation, db, email, (*inbox)->ID);
}

Result<int64_t> GetTotalRead(sql::Pool& db, std::string_view email) {
    auto counts = GetInboxCounts(db, email);
    if (!counts) return counts.error();
    return counts->Total - counts->Unread;
}

Result<std::vector<Label>> GetMessageLabels(sql::Pool& db, std::string_view email, int64_t id) {
    auto rows = db.query(
        "SELECT l.id, l.email, l.name, l.slug, l.color, l.is_system FROM labels l "
        "JOIN message_labels ml ON ml.label_id = l.id AND ml.email = l.email "
        "WHERE ml.email = ? AND ml.message_id = ? ORDER BY l.sort_order, l.name, l.id",
        email, id);
    return detail::scanShortLabels(std::move(rows));
}

}  // namespace qv::store
