// Labels, the folders of the mail store: the `labels` table and the meaning of the links in
// `message_labels`.
//
// Plain functions on the caller's pool and thread, confined to the given account. A lookup
// that finds nothing is no error. Changes to system labels and to labels the account does not
// own are silent no-ops. A parent must be a label of the same account, and a label can never
// be moved below itself or its descendants: such requests fail with kind kInvalidParent and
// change nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/mail/label.hpp"
#include "util/result.hpp"

namespace qv::sql {
class Pool;
class ColumnReader;
class Rows;
}  // namespace qv::sql

namespace qv::store {

inline constexpr ErrorKind kInvalidParent = ErrorKind::InvalidParent;
// Kind of "label not found: <slug>", the views' and mark-all-read's answer to an unknown slug.
inline constexpr ErrorKind kLabelNotFound = ErrorKind::LabelNotFound;
Error labelNotFound(std::string_view slug);

struct SystemLabelSpec {
    std::string_view Name, Slug, Color;
    int SortOrder;
};

// The seven labels every account has, in creation order.
inline constexpr std::array<SystemLabelSpec, 7> kSystemLabels{{
    {"Inbox", "inbox", "#03a9f4", 0},
    {"Starred", "starred", "#fbc02d", 1},
    {"Sent", "sent", "#4caf50", 2},
    {"Drafts", "drafts", "#9e9e9e", 3},
    {"All Mail", "all-mail", "#607d8b", 4},
    {"Spam", "spam", "#f44336", 5},
    {"Trash", "trash", "#795548", 6},
}};

inline constexpr std::string_view kUserLabelColor = "#6b7280";
// The widest name, slug and colour the columns hold, in characters (callers refuse longer names
// and colours; slugs are cut to fit, their uniqueness suffix included).
inline constexpr size_t kLabelNameChars = 255;
inline constexpr size_t kLabelColorChars = 7;

// Creates the system labels the account lacks; existing slugs are left alone. The first
// failure ends it: "failed to create system label <slug>: <cause>".
Status EnsureSystemLabels(sql::Pool& db, std::string_view email);
// By sort_order, then name.
Result<std::vector<Label>> GetLabels(sql::Pool& db, std::string_view email);
Result<std::optional<Label>> GetLabelBySlug(sql::Pool& db, std::string_view email, std::string_view slug);
// Inserts the label as given (not system, sort order 0); the store's duplicate-key error when
// the slug is taken. Returns the new id.
Result<int64_t> CreateLabel(sql::Pool& db, std::string_view email, std::string_view name, std::string_view slug,
                            std::string_view color, std::optional<int64_t> parentID);
// A user label: slug from the name (text::labelSlug) made unique with "-1", "-2", …; colour
// kUserLabelColor when empty; sort order one above the account's highest.
Result<int64_t> CreateLabelForUser(sql::Pool& db, std::string_view email, std::string_view name, std::string_view color,
                                   std::optional<int64_t> parentID);
// Sets name, colour and parent of a non-system label of the account; the slug stays. A system
// label stays as it is; an id that is no label of the account is kLabelNotFound.
Status UpdateLabel(sql::Pool& db, std::string_view email, int64_t labelID, std::string_view name,
                   std::string_view color, std::optional<int64_t> parentID);
// Deletes a non-system label with its subtree and links (the messages stay). A system label
// stays; an id that is no label of the account is kLabelNotFound.
Status DeleteLabel(sql::Pool& db, std::string_view email, int64_t labelID);
// The label with that slug, then its descendants breadth-first; empty for an unknown slug.
// Finite even if stored parent links form a cycle.
Result<std::vector<int64_t>> labelSubtreeIDs(sql::Pool& db, std::string_view email, std::string_view slug);
// The "inbox" label's id; none when missing or when the read fails.
std::optional<int64_t> InboxLabelID(sql::Pool& db, std::string_view email);

namespace detail {
// Reads (id, email, name, slug, color, is_system) — the label as attached to a message.
Result<Label> scanShortLabel(const sql::ColumnReader& r, int firstCol);
// Every label of a query whose rows are scanShortLabel's columns, in the query's order.
Result<std::vector<Label>> scanShortLabels(Result<sql::Rows> rows);
}  // namespace detail

}  // namespace qv::store
