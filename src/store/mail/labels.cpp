/*
 * Keeps the labels of each account, which form a tree through parent_id and are looked up by slug.
 * Both create functions end in lblInsert, which checks the parent within the insert itself, while
 * UpdateLabel checks a new parent in a transaction, because moving an existing label could close a
 * loop. System labels come from EnsureSystemLabels, and UpdateLabel and DeleteLabel leave them
 * unchanged without reporting an error. Full rows are read by lblScan, the short form attached to
 * messages by scanShortLabel.
 */
#include "store/mail/labels.hpp"

#include <fmt/format.h>

#include <deque>
#include <map>
#include <set>

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "store/column_text.hpp"
#include "store/exec_status.hpp"
#include "store/id_lists.hpp"
#include "util/slug.hpp"

namespace qv::store {

namespace {

// The column order must match the scan in lblScan. Callers append their own WHERE clause, starting
// with a space.
constexpr std::string_view kLblColumns =
    "SELECT id, email, name, slug, color, is_system, is_hidden, sort_order, parent_id FROM labels";

Result<Label> lblScan(const sql::ColumnReader& r) {
    Label l;
    std::optional<std::string> color;
    std::optional<bool> system, hidden;
    std::optional<int64_t> sortOrder;
    // Colour, the two flags and the sort order go through optionals so that a NULL column turns
    // into "", false or 0. ParentID stays optional, since no value means a top-level label.
    if (Status st = r.scan(l.ID, l.Email, l.Name, l.Slug, color, system, hidden, sortOrder, l.ParentID); !st)
        return st.error();
    l.Color = color.value_or("");
    l.IsSystem = system.value_or(false);
    l.IsHidden = hidden.value_or(false);
    l.SortOrder = sortOrder.value_or(0);
    return l;
}

Error lblParentNotFound(int64_t parentID) {
    return Error(fmt::format("parent label not found: {}", parentID), kInvalidParent);
}

// Inserts a label; with a parent, only when the parent is a label of the same account.
Result<int64_t> lblInsert(sql::Pool& db, std::string_view email, std::string_view name, std::string_view slug,
                          std::string_view color, std::optional<int64_t> sortOrder, std::optional<int64_t> parentID) {
    // Column names and arguments grow in step, so the placeholder count can be taken from args.
    std::string cols = "email, name, slug, color";
    std::vector<sql::Value> args{email, name, slug, color};
    if (sortOrder) {
        cols += ", sort_order";
        args.emplace_back(*sortOrder);
    }
    std::string query;
    if (parentID) {
        cols += ", parent_id";
        // Selecting from the parent's own row makes the check and the insert one statement:
        // without a matching parent nothing is selected and nothing inserted. The placeholders are
        // counted before the two WHERE arguments are added. With a sort order that gives five
        // placeholders plus p.id for six columns, and seven arguments in all.
        query = fmt::format("INSERT INTO labels ({}) SELECT {}, p.id FROM labels p WHERE p.id = ? AND p.email = ?",
                            cols, detail::placeholders(args.size()));
        args.emplace_back(*parentID);
        args.emplace_back(email);
    } else {
        query = fmt::format("INSERT INTO labels ({}) VALUES ({})", cols, detail::placeholders(args.size()));
    }
    auto r = db.execArgs(query, args);
    if (!r) return r.error();
    // Zero rows can only come from the form with a parent, as a plain VALUES insert adds its row
    // or fails, so parentID holds a value here.
    if (r->rowsAffected == 0) return lblParentNotFound(*parentID);
    return r->lastInsertId;
}

// Refuses a parent outside the account or inside the label's own subtree. Walks up from the
// new parent with locking reads, so two concurrent moves cannot close a loop between them.
Status lblCheckParent(sql::Tx& tx, std::string_view email, int64_t labelID, int64_t parentID) {
    // Example: label 3 lies below 2, and 2 below 1. Moving 1 under 3 walks 3, 2, 1, meets the
    // label itself and is refused. Moving 3 under 1 reads only 1, which has no parent, and passes.
    // A label given as its own parent is refused before any query.
    std::set<int64_t> seen;
    int64_t cur = parentID;
    while (true) {
        if (cur == labelID)
            return Error(fmt::format("label {} cannot be placed below its own descendant {}", labelID, parentID),
                         kInvalidParent);
        auto row = tx.queryRow("SELECT parent_id FROM labels WHERE id = ? AND email = ? FOR UPDATE", cur, email);
        if (!row) {
            if (!row.error().is(sql::kNoRows)) return row.error();
            // Only the first step tests the requested parent itself, so only there does a missing
            // row mean that the parent is not a label of the account.
            if (cur == parentID) return lblParentNotFound(parentID);
            return Status::Ok();  // a chain that leaves the account ends here
        }
        std::optional<int64_t> up;
        if (Status st = row->scan(up); !st) return st;
        // Ends at a top-level label or at one already visited; without the second test, a loop
        // already stored in the table above the new parent would keep the walk going forever.
        if (!up || !seen.insert(cur).second) return Status::Ok();
        cur = *up;
    }
}

}  // namespace

// UpdateLabel and DeleteLabel pass the id as text, so the message may show a number in place of a
// slug.
Error labelNotFound(std::string_view slug) { return Error(fmt::format("label not found: {}", slug), kLabelNotFound); }

namespace detail {

Result<Label> scanShortLabel(const sql::ColumnReader& r, int c) {
    Label l;
    std::optional<std::string> color;
    std::optional<bool> system;
    // Expects id, email, name, slug, color and is_system in six consecutive columns from c, so a
    // wider query can carry a label in the middle of its row. After a failed read the later ones
    // are skipped and the first error is returned.
    Status st = r.readInto(c, l.ID);
    if (st) st = r.readInto(c + 1, l.Email);
    if (st) st = r.readInto(c + 2, l.Name);
    if (st) st = r.readInto(c + 3, l.Slug);
    if (st) st = r.readInto(c + 4, color);
    if (st) st = r.readInto(c + 5, system);
    if (!st) return st.error();
    l.Color = color.value_or("");
    l.IsSystem = system.value_or(false);
    return l;
}

Result<std::vector<Label>> scanShortLabels(Result<sql::Rows> rows) {
    // Takes the query's result as it comes, failed or not, so a caller can pass it on directly.
    // One unreadable row fails the whole list.
    if (!rows) return rows.error();
    std::vector<Label> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        auto l = scanShortLabel(r, 0);
        if (!l) return l.error();
        out.push_back(std::move(*l));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

}  // namespace detail

Status EnsureSystemLabels(sql::Pool& db, std::string_view email) {
    for (const SystemLabelSpec& s : kSystemLabels) {
        // IGNORE leaves a label that already exists as it is, so this can be run again for the
        // same account. The inserts share no transaction: after an error, the labels created
        // before it remain.
        auto r = db.exec(
            "INSERT IGNORE INTO labels (email, name, slug, color, is_system, sort_order) VALUES (?, ?, ?, ?, TRUE, ?)",
            email, s.Name, s.Slug, s.Color, s.SortOrder);
        if (!r) return r.error().wrap(fmt::format("failed to create system label {}", s.Slug));
    }
    return Status::Ok();
}

Result<std::vector<Label>> GetLabels(sql::Pool& db, std::string_view email) {
    auto rows = db.query(std::string(kLblColumns) + " WHERE email = ? ORDER BY sort_order, name", email);
    if (!rows) return rows.error();
    std::vector<Label> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        auto l = lblScan(r);
        if (!l) return l.error();
        out.push_back(std::move(*l));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

Result<std::optional<Label>> GetLabelBySlug(sql::Pool& db, std::string_view email, std::string_view slug) {
    auto row = db.queryRow(std::string(kLblColumns) + " WHERE email = ? AND slug = ?", email, slug);
    if (!row) {
        // A missing label is a successful result without a value; an error means that the read
        // itself failed.
        if (row.error().is(sql::kNoRows)) return std::optional<Label>();
        return row.error();
    }
    auto l = lblScan(*row);
    if (!l) return l.error();
    return std::optional<Label>(std::move(*l));
}

Result<int64_t> CreateLabel(sql::Pool& db, std::string_view email, std::string_view name, std::string_view slug,
                            std::string_view color, std::optional<int64_t> parentID) {
    // The slug is used as given, with no search for a free one, and the sort order is left to the
    // column's default.
    return lblInsert(db, email, name, slug, color, std::nullopt, parentID);
}

Result<int64_t> CreateLabelForUser(sql::Pool& db, std::string_view email, std::string_view name, std::string_view color,
                                   std::optional<int64_t> parentID) {
    const std::string base = text::labelSlug(name);
    std::string slug = columnText(base, kLabelNameChars);
    // Tries the plain slug first, then numbered ones: if "work" and "work-1" are taken, the third
    // pass finds "work-2" free.
    for (int n = 1;; ++n) {
        auto row = db.queryRow("SELECT COUNT(*) FROM labels WHERE email = ? AND slug = ?", email, slug);
        if (!row) return row.error();
        auto count = row->int64(0);
        if (!count) return count.error();
        if (*count == 0) break;
        const std::string suffix = "-" + std::to_string(n);
        // Cuts the base by the suffix length so the whole slug stays within kLabelNameChars.
        // Starting from base each time keeps suffixes from piling up as "work-1-2".
        slug = columnText(base, kLabelNameChars - suffix.size()) + suffix;
    }
    int64_t sortOrder = 0;
    // Places the new label last: after a highest sort order of 7 it gets 8, and the first label of
    // an account gets 1. A failed read is tolerated and leaves 0, since the position is not worth
    // refusing the label for.
    if (auto row = db.queryRow("SELECT COALESCE(MAX(sort_order), 0) + 1 FROM labels WHERE email = ?", email)) {
        sortOrder = row->int64(0).value_or(0);
    }
    return lblInsert(db, email, name, slug, color.empty() ? kUserLabelColor : color, sortOrder, parentID);
}

Status UpdateLabel(sql::Pool& db, std::string_view email, int64_t labelID, std::string_view name,
                   std::string_view color, std::optional<int64_t> parentID) {
    return sql::withTx(db, [&](sql::Tx& tx) -> Status {
        // The lock holds the label's row until the transaction ends, so the system flag read here
        // still applies when the UPDATE runs.
        auto self = tx.queryRow("SELECT is_system FROM labels WHERE id = ? AND email = ? FOR UPDATE", labelID, email);
        if (!self)
            return self.error().is(sql::kNoRows) ? Status(labelNotFound(std::to_string(labelID)))
                                                 : Status(self.error());
        bool system = false;
        if (Status st = self->scan(system); !st) return st;
        if (system) return Status::Ok();
        if (parentID) {
            if (Status st = lblCheckParent(tx, email, labelID, *parentID); !st) return st;
        }
        // The slug is left alone, so a renamed label is still found under its old one. An absent
        // parentID writes NULL and moves the label to the top level, so a caller that wants to
        // keep the parent must pass it. The row count is not tested, because MySQL may report 0
        // when the values were already the same.
        auto r = tx.exec(
            "UPDATE labels SET name = ?, color = ?, parent_id = ? WHERE id = ? AND email = ? "
            "AND is_system = FALSE",
            name, color, parentID, labelID, email);
        if (!r) return r.error();
        return Status::Ok();
    });
}

Status DeleteLabel(sql::Pool& db, std::string_view email, int64_t labelID) {
    auto r = db.exec("DELETE FROM labels WHERE id = ? AND email = ? AND is_system = FALSE", labelID, email);
    // A system label of the account stays, and that is no error.
    return detail::changedOr(
        r, [&] { return db.queryRow("SELECT 1 FROM labels WHERE id = ? AND email = ?", labelID, email); },
        labelNotFound(std::to_string(labelID)));
}

Result<std::vector<int64_t>> labelSubtreeIDs(sql::Pool& db, std::string_view email, std::string_view slug) {
    auto root = GetLabelBySlug(db, email, slug);
    if (!root) return root.error();
    // An unknown slug gives an empty list, not an error.
    if (!*root) return std::vector<int64_t>{};
    auto all = GetLabels(db, email);
    if (!all) return all.error();
    // Loads all labels once and links them in memory, so the depth of the tree does not add
    // queries.
    std::map<int64_t, std::vector<int64_t>> children;
    for (const Label& l : *all) {
        if (l.ParentID) children[*l.ParentID].push_back(l.ID);
    }
    const int64_t rootID = (*root)->ID;
    std::vector<int64_t> out{rootID};
    std::set<int64_t> visited{rootID};
    std::deque<int64_t> queue{rootID};
    // Goes level by level from the root: with 2 and 3 below 1, and 4 below 2, the result is 1, 2,
    // 3, 4. Siblings keep the order of GetLabels.
    while (!queue.empty()) {
        const int64_t id = queue.front();
        queue.pop_front();
        auto it = children.find(id);
        if (it == children.end()) continue;
        for (int64_t child : it->second) {
            // Skips a label already listed, so a parent loop in the data can neither repeat an id
            // nor keep the queue from emptying.
            if (!visited.insert(child).second) continue;
            out.push_back(child);
            queue.push_back(child);
        }
    }
    return out;
}

std::optional<int64_t> InboxLabelID(sql::Pool& db, std::string_view email) {
    auto row = db.queryRow("SELECT id FROM labels WHERE email = ? AND slug = 'inbox'", email);
    // A failed read and a missing inbox label both give no value, so the caller cannot tell them
    // apart.
    if (!row) return std::nullopt;
    auto id = row->int64(0);
    if (!id) return std::nullopt;
    return *id;
}

}  // namespace qv::store
