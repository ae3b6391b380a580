/*
 * Answers the mailbox's reading requests: the full page, its list and row fragments, the feed of
 * newer messages and the JSON search. The page and the list fragment take the label from the path,
 * settle page and sort, and share readList, which either searches or serves a label's page through
 * the list cache. The mailview helpers then turn store records into template values, moving the
 * texts out of the records. Rows by id, the feed and the JSON search read the store directly. In
 * every request the account comes from auth::GetEmail, not from the path.
 */
#include "web/mail/mailbox_handlers.hpp"

#include <fmt/format.h>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "auth/context.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/generation.hpp"
#include "store/handle.hpp"
#include "store/json_forms.hpp"
#include "store/mail/counts_cache.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/message_lists.hpp"
#include "store/mail/search_messages.hpp"
#include "store/user_settings.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "web/mail/mail_records_json.hpp"
#include "web/reply.hpp"
#include "web/request_kit.hpp"
#include "web/shell_lookups.hpp"
#include "web/views.hpp"

namespace qv::web {

namespace {

using nlohmann::ordered_json;

// What follows the prefix is split at slashes: the account first, then the label slug.
constexpr std::string_view kMailboxPrefix = "/mailbox/";

// A narrower form than the label overload of toJSON: no owner, parent, order or count.
ordered_json mboxLabelJSON(const store::Label& l) {
    return ordered_json{{"id", l.ID}, {"name", l.Name}, {"slug", l.Slug}, {"color", l.Color}};
}

// The compact item of the "since" feed.
ordered_json mboxSinceItem(const store::MessageListItem& m) {
    ordered_json o;
    o["id"] = m.ID;
    o["subject"] = m.Subject;
    o["fromAddress"] = m.FromAddress;
    o["fromName"] = m.FromName;
    // The internal date wins and the Date field only fills in for it, so internalDate is null only
    // when both are missing.
    const auto& when = m.InternalDate ? m.InternalDate : m.Date;
    o["internalDate"] = when ? store::timeJSON(*when) : ordered_json(nullptr);
    o["isRead"] = m.IsRead;
    o["isStarred"] = m.IsStarred;
    o["isArchived"] = m.IsArchived;
    o["hasAttachments"] = m.HasAttachments;
    o["spamScore"] = m.SpamScore ? ordered_json(*m.SpamScore) : ordered_json(nullptr);
    o["isSpam"] = m.IsSpam;
    // No labels gives null here, while the list form of toJSON leaves the member out altogether.
    if (m.Labels.empty()) {
        o["labels"] = nullptr;
    } else {
        ordered_json labels = ordered_json::array();
        for (const auto& l : m.Labels) labels.push_back(mboxLabelJSON(l));
        o["labels"] = std::move(labels);
    }
    return o;
}

// The row fragment's ids: 1 to kMailPageSize positive whole numbers split by ","; anything
// else (an empty piece, a sign, a number too large) is an error. A list, so not the kit's
// queryInt.
Result<std::vector<int64_t>> mboxRowIDs(std::string_view raw) {
    std::vector<int64_t> ids;
    // Each round takes the text up to the next comma. "12,7" yields 12, then 7, and stops because
    // no comma is left. "12," leaves an empty last piece, which is an error. Duplicates are kept.
    while (true) {
        const size_t cut = raw.find(',');
        const std::string_view piece = raw.substr(0, cut);
        int64_t id = 0;
        auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
        // Each test catches something else: the end pointer catches trailing text as in "5x", the
        // error code catches overflow and non-digits including a leading plus, and the lower bound
        // catches 0 and negatives, since from_chars accepts a minus sign.
        if (piece.empty() || ec != std::errc() || p != piece.data() + piece.size() || id < 1)
            return Error("ids: not a message id: \"" + std::string(piece) + "\"");
        // Checked before the push, so exactly kMailPageSize ids pass and one more fails the whole
        // list.
        if (ids.size() == static_cast<size_t>(kMailPageSize)) return Error("ids: more than 50");
        ids.push_back(id);
        if (cut == std::string_view::npos) break;
        raw.remove_prefix(cut + 1);
    }
    return ids;
}

// A fragment's sort: its sort parameter, else the stored setting.
std::string mboxFragmentSort(sql::Pool& db, const std::string& email, const http::Request& r) {
    // With a parameter the settings are not read at all; the empty string only fills the argument,
    // which resolveListSort ignores in that case.
    if (std::string_view param = r.query().get("sort"); !param.empty())
        return resolveListSort(param, Result<std::string>(std::string()));
    // A failed settings read is passed on as an error, which resolveListSort turns into "desc", so
    // the fragment still renders.
    auto settings = store::GetUserSettings(db, email);
    return resolveListSort({},
                           settings ? Result<std::string>(settings->SortOrder) : Result<std::string>(settings.error()));
}

// A search too long to run is the user's to shorten, not a server failure.
std::string mboxQueryTooLong() {
    return fmt::format("Search query too long (at most {} characters)", store::kMaxSearchQueryBytes);
}

}  // namespace

namespace mailview {

// "/mailbox/a/sent" gives {"a", "sent"} and "/mailbox/a/" gives {"a", ""}. The result has at least
// one element, so callers may read the first without a check, but they must expect empty segments.
std::vector<std::string> mailPathSegments(std::string_view path, std::string_view prefix) {
    std::string_view rest = path;
    // A path without the prefix is dropped whole and ends up as one empty segment.
    rest.remove_prefix(rest.substr(0, prefix.size()) == prefix ? prefix.size() : rest.size());
    std::vector<std::string> out;
    while (true) {
        size_t cut = rest.find('/');
        out.emplace_back(rest.substr(0, cut));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return out;
}

// Works byte by byte, so a multi-byte character becomes several escapes. A slash (0x2F) becomes
// "%2F" and can't split the segment in two. The bytes are taken as unsigned because isalnum is
// undefined for negative values and the shift must give an index from 0 to 15.
std::string escapePathSegment(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '@') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Each read fails on its own: without labels the list is empty, without counts the labels stay,
// and a failed total is 0. The page renders in each case.
SidebarReads readSidebar(sql::Pool& db, const std::string& email) {
    SidebarReads out;
    auto labels = store::GetLabels(db, email);
    std::vector<store::Label> list = labels ? std::move(*labels) : std::vector<store::Label>{};
    if (auto counts = store::GetUnreadCounts(db, email)) {
        // Has to happen before labelsValue converts the list, because the values are built from
        // these records. A label absent from the map keeps the count it came with.
        for (auto& l : list)
            if (auto it = counts->find(l.ID); it != counts->end()) l.UnreadCount = it->second;
    }
    out.labels = labelsValue(list);
    out.totalUnread = store::GetTotalUnread(db, email).value_or(0);
    out.totalRead = store::GetTotalRead(db, email).value_or(0);
    return out;
}

namespace {

// The fields a list row shows (partials/mailbox_list.html's rows), texts moved in.
void mboxListRowFields(std::vector<tmpl::Entry>& f, store::MessageListItem& m, tmpl::Value labels) {
    // Leaves the record's texts moved out, so a record can be turned into a row only once. The
    // labels arrive already converted.
    f.emplace_back("ID", m.ID);
    f.emplace_back("Subject", std::move(m.Subject));
    f.emplace_back("FromAddress", std::move(m.FromAddress));
    f.emplace_back("FromName", std::move(m.FromName));
    f.emplace_back("ToAddress", std::move(m.ToAddress));
    f.emplace_back("Date", m.Date);
    f.emplace_back("InternalDate", m.InternalDate);
    f.emplace_back("HasAttachments", m.HasAttachments);
    f.emplace_back("IsRead", m.IsRead);
    f.emplace_back("IsStarred", m.IsStarred);
    f.emplace_back("Labels", std::move(labels));
    f.emplace_back("SpamScore", m.SpamScore);
    f.emplace_back("IsSpam", m.IsSpam);
}

// The whole record the message view and the row fragment read; built field by field, so that
// no field is copied from an initializer list.
tmpl::Value mboxItemRecord(store::MessageListItem& m, tmpl::Value labels) {
    std::vector<tmpl::Entry> f;
    // The 13 shared row fields plus the 9 added below; a new field should raise the number to
    // avoid a reallocation.
    f.reserve(22);
    mboxListRowFields(f, m, std::move(labels));
    f.emplace_back("Email", std::move(m.Email));
    f.emplace_back("MessageID", std::move(m.MessageID));
    f.emplace_back("ThreadID", std::move(m.ThreadID));
    f.emplace_back("CcAddress", std::move(m.CcAddress));
    f.emplace_back("Size", m.Size);
    f.emplace_back("IsAnswered", m.IsAnswered);
    f.emplace_back("IsForwarded", m.IsForwarded);
    f.emplace_back("IsDraft", m.IsDraft);
    f.emplace_back("IsArchived", m.IsArchived);
    return tmpl::Value::record(std::move(f));
}

// A list row's record: only its shown fields. A page keeps 50 of them in the list cache and
// frees them when one is dropped, so the fields nothing shows are left out rather than built,
// kept and freed on every page read.
tmpl::Value mboxListRowRecord(store::MessageListItem& m, tmpl::Value labels) {
    std::vector<tmpl::Entry> f;
    f.reserve(13);
    mboxListRowFields(f, m, std::move(labels));
    return tmpl::Value::record(std::move(f));
}

}  // namespace

tmpl::Value listItemValue(store::MessageListItem m) {
    // Converted first, as a separate value, before the record's other fields are moved out.
    tmpl::Value labels = labelsValue(m.Labels);
    return mboxItemRecord(m, std::move(labels));
}

tmpl::Value listItemsValue(std::vector<store::MessageListItem> items) {
    // The rows of a page share a few labels (the inbox on every one): each label's value is
    // made once and shared by the rows that carry it.
    std::vector<store::Label> distinct;
    // Maps a label id to its position in distinct. The size is taken before the push, so it is the
    // index the label is about to get. Rows labelled {1, 4} and {1} give distinct {1, 4} and the
    // map 1 to 0, 4 to 1.
    std::unordered_map<int64_t, size_t> at;
    for (const auto& m : items)
        for (const store::Label& l : m.Labels)
            if (at.emplace(l.ID, distinct.size()).second) distinct.push_back(l);
    // The lookup below relies on labelsValue returning one item per label in the same order as
    // distinct.
    const tmpl::Value shared = labelsValue(distinct);
    std::vector<tmpl::Value> out;
    out.reserve(items.size());
    for (auto& m : items) {
        std::vector<tmpl::Value> labels;
        labels.reserve(m.Labels.size());
        // The first pass saw these same labels, so the lookup finds each id and at() does not
        // throw.
        for (const store::Label& l : m.Labels) labels.push_back(shared.items()[at.at(l.ID)]);
        out.push_back(mboxListRowRecord(m, tmpl::Value(std::move(labels))));
    }
    return tmpl::Value(std::move(out));
}

}  // namespace mailview

using namespace mailview;

// A given parameter wins even when it is unknown: "foo" means "desc" although the stored setting
// says "asc". As only two results exist, a cache key never carries arbitrary text from the request
// as its sort.
std::string resolveListSort(std::string_view sortParam, const Result<std::string>& stored) {
    if (!sortParam.empty()) return sortParam == "asc" ? "asc" : "desc";
    return stored.ok() && stored.value() == "asc" ? "asc" : "desc";
}

// Rounds up: with 50 to a page, 101 messages give (101 + 49) / 50 = 3 pages and 100 give 2. An
// empty or negative total gives 0 pages, not 1.
int64_t totalPages(int64_t total) { return total <= 0 ? 0 : (total + kMailPageSize - 1) / kMailPageSize; }

std::shared_ptr<const MailViews> MailViews::from(const Views& views) {
    return std::shared_ptr<const MailViews>(new MailViews(views.content()));
}

Result<std::shared_ptr<const MailViews>> MailViews::loadEmbedded() {
    auto views = Views::loadEmbedded();
    if (!views) return views.error();
    return from(**views);
}

MailboxHandler::MailboxHandler(MailDeps deps) : deps_(std::move(deps)) {}

Result<Reply> MailboxHandler::MailboxView(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    if (email.empty()) return redirectReply(r, "/login", 303);
    const auto segs = mailPathSegments(r.path, kMailboxPrefix);
    // A single segment is taken as a label: "/mailbox/sent" goes to the account's own "sent" path.
    // A bare "/mailbox/" leads to a path with an empty label, read as the inbox below. The target
    // has two segments, so it doesn't redirect again.
    if (segs.size() == 1)
        return redirectReply(r, "/mailbox/" + escapePathSegment(email) + "/" + escapePathSegment(segs[0]), 303);
    const std::string label = segs[1].empty() ? std::string("inbox") : segs[1];
    const std::string q(r.query().get("q"));
    const int64_t page = queryPage(r);
    // Measured in bytes and refused before the first store read.
    if (q.size() > store::kMaxSearchQueryBytes) return Reply::plainError(400, mboxQueryTooLong());

    auto pool = deps_.store->pool();
    // A named local, so that it lasts until the method returns and spans the settings, list and
    // sidebar reads; an unnamed temporary would end on this line.
    const store::RequestGeneration generation(*pool);
    auto settings = store::GetUserSettings(*pool, email);
    const std::string sort = resolveListSort(r.query().get("sort"), settings ? Result<std::string>(settings->SortOrder)
                                                                             : Result<std::string>(settings.error()));

    auto list = readList(*pool, email, label, q, page, sort, "list");
    if (!list) {
        // An unknown label is the request's mistake and answers 404; other errors count as server
        // failures.
        if (list.error().is(store::kLabelNotFound)) return Reply::plainError(404, "Label not found");
        return serverFailurePlain("[mail] MailboxView", list.error(), "Failed to load messages");
    }

    SidebarReads side = readSidebar(*pool, email);
    // The messages are moved out of the list here, while empty and total are separate members and
    // stay usable for the fields that follow.
    std::vector<tmpl::Entry> fields{
        {"Email", email},
        {"LabelSlug", label},
        {"SearchQuery", q},
        {"SortOrder", sort},
        {"Messages", std::move(list->messages)},
        {"FirstSync", firstSyncField(*pool, deps_.syncWatch, email, label, q, list->empty)},
        {"Labels", side.labels},
        {"TotalUnread", side.totalUnread},
        {"TotalRead", side.totalRead},
        {"Page", page},
        {"TotalPages", totalPages(list->total)},
        {"Total", list->total},
        // The shell highlights the current label from this field.
        {"CurrentLabelSlug", label},
    };
    // The sort order came from the settings: the frame takes them rather than reading them again.
    return pageReply(*deps_.shell, deps_.shellDeps, r, "mailbox", std::move(fields),
                     {.settings = settings ? &*settings : nullptr});
}

Result<Reply> MailboxHandler::MessageListFragment(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    const auto segs = mailPathSegments(r.path, kMailboxPrefix);
    // A fragment is not redirected to a full path as the page is; a path without a label part is
    // refused.
    if (segs.size() < 2) return Reply::plainError(400, "Bad request");
    const std::string label = segs[1].empty() ? std::string("inbox") : segs[1];
    // Tests for presence, not content, so an empty ids parameter also goes to the row fragment and
    // is refused there with 400.
    if (r.query().has("ids")) return messageRowsFragment(r, email, label);
    const std::string q(r.query().get("q"));
    const int64_t page = queryPage(r);
    if (q.size() > store::kMaxSearchQueryBytes) return Reply::plainError(400, mboxQueryTooLong());
    auto pool = deps_.store->pool();
    const store::RequestGeneration generation(*pool);
    const std::string sort = mboxFragmentSort(*pool, email, r);

    auto list = readList(*pool, email, label, q, page, sort, "fragment");
    if (!list) {
        if (list.error().is(store::kLabelNotFound)) return Reply::plainError(404, "Label not found");
        return serverFailurePlain("[mail] MessageListFragment", list.error());
    }
    tmpl::Value record = tmpl::Value::record({
        {"Messages", std::move(list->messages)},
        {"FirstSync", firstSyncField(*pool, deps_.syncWatch, email, label, q, list->empty)},
        {"Page", page},
        {"TotalPages", totalPages(list->total)},
        {"Total", list->total},
        {"LabelSlug", label},
        {"SearchQuery", q},
        {"SortOrder", sort},
        {"Email", email},
    });
    auto content = [&](std::string& out) { return deps_.views->set().execute(out, "mailbox_content", record); };
    return renderedHTML(content, "[mailbox] MessageListFragment");
}

Result<ListPage> MailboxHandler::readList(sql::Pool& pool, const std::string& email, const std::string& label,
                                          const std::string& q, int64_t page, const std::string& sort,
                                          std::string_view what) const {
    // Searches bypass the cache: its key holds no query text, so a search result stored there
    // would be served as the plain label list.
    if (!q.empty()) {
        auto hits = store::SearchMessagesSorted(pool, email, q, page, kMailPageSize, sort);
        if (!hits) {
            log::printf("[mailbox] search {} failed email={} q={} page={} err={}", what, email, q, page,
                        hits.error().message);
            return hits.error();
        }
        // Noted before the items are moved into the template values, after which the vector no
        // longer tells.
        const bool empty = hits->Items.empty();
        return ListPage{listItemsValue(std::move(hits->Items)), hits->Total, empty};
    }
    // Read before the list: a write ending while it is read leaves the entry already stale.
    const std::optional<uint64_t> generation = store::CacheGeneration(pool);
    // Without a generation there is nothing to check an entry against, so the cache is neither
    // read nor filled and the empty key goes unused.
    const std::string key = generation ? ListCache::keyOf(email, label, page, sort) : std::string();
    if (generation) {
        if (auto kept = deps_.lists->find(key, *generation)) return std::move(*kept);
    }
    auto list = store::GetMessageListSorted(pool, email, label, page, kMailPageSize, sort);
    if (!list) {
        log::printf("[mailbox] label {} failed email={} label={} page={} err={}", what, email, label, page,
                    list.error().message);
        return list.error();
    }
    const bool empty = list->Items.empty();
    ListPage out{listItemsValue(std::move(list->Items)), list->Total, empty};
    // Stored under the generation read before the query, not a fresh one, which could mark older
    // rows as current. The page is passed as an lvalue because it is still returned below. Failed
    // reads return earlier and are not kept.
    if (generation) deps_.lists->put(key, *generation, out);
    return out;
}

Reply MailboxHandler::messageRowsFragment(const http::Request& r, const std::string& email,
                                          const std::string& label) const {
    auto ids = mboxRowIDs(r.query().get("ids"));
    if (!ids) return Reply::plainError(400, "Bad request");
    auto pool = deps_.store->pool();
    // Selected by account and id alone; the label from the path only reaches the log and the
    // template, so it does not filter the rows.
    auto items = store::GetMessageListItems(*pool, email, *ids);
    if (!items) {
        log::printf("[mailbox] row fragment failed email={} label={} err={}", email, label, items.error().message);
        return serverFailurePlain("[mail] messageRowsFragment", items.error());
    }
    // The list's own row, so a row fetched later reads exactly as the list rendered it.
    const tmpl::Value view = tmpl::Value::record({{"Email", email},
                                                  {"LabelSlug", label},
                                                  {"SearchQuery", std::string(r.query().get("q"))},
                                                  {"SortOrder", mboxFragmentSort(*pool, email, r)}});
    // Moves each message out of items, so it can run only once; a second run would render emptied
    // records. The first row that fails to render ends the loop and its status becomes the result.
    auto rows = [&](std::string& out) {
        for (store::MessageListItem& m : *items) {
            out += '\n';
            const tmpl::Value row = tmpl::Value::record({{"View", view}, {"Message", listItemValue(std::move(m))}});
            if (Status st = deps_.views->set().execute(out, "mailbox_row", row); !st) return st;
        }
        return Status::Ok();
    };
    return renderedHTML(rows, "[mailbox] row fragment");
}

Result<Reply> MailboxHandler::MessagesSince(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    if (email.empty()) return Reply::jsonError(401, "Not authenticated");
    std::string mailbox;
    int64_t afterID = 0;
    if (r.method == "POST") {
        // A null body asks with the defaults.
        nlohmann::json doc;
        // The body is limited to 1 << 20 bytes (1 MiB). The outcome is only noted here and judged
        // after the members are read, so one test covers an unreadable body, a wrong document type
        // and bad members.
        const bool read = decodeJSONBody(r, doc, 1 << 20) == BodyRead::Ok && (doc.is_object() || doc.is_null());
        Members m(doc);
        mailbox = m.textOr("mailbox");
        afterID = m.id("afterId");
        if (!read || !m.ok()) return Reply::jsonError(400, "Bad request");
    } else {
        mailbox = std::string(r.query().get("mailbox"));
        // On this path an unusable afterId falls back to 0 instead of being refused.
        afterID = queryInt(r, "afterId").value_or(0);
    }
    if (mailbox.empty()) mailbox = "inbox";

    auto items = store::GetNewMessagesSince(*deps_.store->pool(), email, mailbox, afterID, kMailPageSize);
    if (!items) {
        if (items.error().is(store::kLabelNotFound)) return Reply::jsonError(404, "Label not found");
        return serverFailure("[mail] MessagesSince", items.error());
    }
    ordered_json out;
    if (items->empty()) {
        out["messages"] = nullptr;
    } else {
        ordered_json list = ordered_json::array();
        for (const auto& m : *items) list.push_back(mboxSinceItem(m));
        out["messages"] = std::move(list);
    }
    // The size of this batch, at most kMailPageSize, not the number of all newer messages. An
    // empty batch sends null for messages and 0 here.
    out["count"] = items->size();
    return Reply::json(200, out);
}

Result<Reply> MailboxHandler::SearchAPI(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    const std::string q(r.query().get("q"));
    const int64_t page = queryPage(r);
    if (q.size() > store::kMaxSearchQueryBytes) return Reply::json(400, ordered_json{{"error", mboxQueryTooLong()}});
    // The order is fixed: neither a sort parameter nor the stored setting is consulted.
    auto hits = store::SearchMessagesSorted(*deps_.store->pool(), email, q, page, kMailPageSize, "desc");
    if (!hits) {
        log::printf("[mailbox] {}: search: {}", email, hits.error().message);
        // A failed search answers 200 with an error member, so clients must look for that member
        // and not rely on the status. Only the overlong query above answers 400.
        return Reply::json(200, ordered_json{{"error", "Search failed"}});
    }
    ordered_json out;
    if (hits->Items.empty()) {
        out["messages"] = nullptr;
    } else {
        ordered_json list = ordered_json::array();
        for (const auto& m : hits->Items) list.push_back(web::toJSON(m));
        out["messages"] = std::move(list);
    }
    out["total"] = hits->Total;
    out["page"] = page;
    out["per_page"] = kMailPageSize;
    return Reply::json(200, out);
}

// Loads the embedded templates once and builds both the shell's and the mail area's sets from
// them. The store is copied at each use because several dependencies share it, while the other
// arguments are moved into their single place. A template failure is returned before any
// dependency is assembled.
Result<std::shared_ptr<const MailboxHandler>> embeddedMailboxHandler(std::shared_ptr<store::Handle> store,
                                                                     std::shared_ptr<const config::Config> cfg,
                                                                     std::shared_ptr<mail::sync::WarmSessions> sessions,
                                                                     std::function<std::string()> assetVersion,
                                                                     std::shared_ptr<const InviteHandler> invites,
                                                                     SyncWatch syncWatch) {
    auto views = Views::loadEmbedded();
    if (!views) return views.error().wrap("mail templates");
    MailDeps deps;
    deps.store = store;
    deps.cfg = std::move(cfg);
    deps.sessions = std::move(sessions);
    deps.shell = ShellTemplates::from(**views);
    deps.shellDeps.store = store;
    deps.shellDeps.assetVersion = std::move(assetVersion);
    deps.shellDeps.delegatedAccounts = storeDelegatedAccounts(store);
    deps.delegations = storeDelegationLookup(store);
    deps.views = MailViews::from(**views);
    deps.invites = std::move(invites);
    deps.syncWatch = std::move(syncWatch);
    return std::shared_ptr<const MailboxHandler>(std::make_shared<const MailboxHandler>(std::move(deps)));
}

}  // namespace qv::web
