/*
 * Stores message parts once per account and content, and answers which parts a message has. An
 * attachments row is owned by one message, while message_inline_images links it to the messages
 * that carry the same content, so the file listing and the count combine owned rows with linked
 * ones. Reads for an account check the address on the messages row. When messages are to go,
 * releaseAttachmentsTx first hands the rows that others still link to one of those messages, then
 * deletes the rest.
 */
#include "store/mail/attachments.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "store/exec_status.hpp"
#include "store/id_lists.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace qv::store {

namespace {

// id, owner message, filename, content type, content id, size, storage path.
constexpr std::string_view kAttListColumns =
    "a.id, a.message_id, a.filename, a.content_type, {}, a.size, a.storage_path";

// Reads through an optional because these columns may be NULL, which becomes empty text; out stays
// untouched when the read fails.
Status attReadText(const sql::ColumnReader& r, int col, std::string& out) {
    std::optional<std::string> v;
    if (Status st = r.readInto(col, v); !st) return st;
    out = v.value_or("");
    return Status::Ok();
}

// Reads the columns of kAttListColumns by position and, with withContent, the content at index 7,
// so a query must select the content directly after that list. Each read runs only while st is
// good, which keeps the first failure for the check at the end. A NULL size reads as 0.
Result<Attachment> attScan(const sql::ColumnReader& r, bool withContent) {
    Attachment a;
    std::optional<int64_t> size;
    Status st = r.readInto(0, a.ID);
    if (st) st = r.readInto(1, a.MessageID);
    if (st) st = attReadText(r, 2, a.Filename);
    if (st) st = attReadText(r, 3, a.ContentType);
    if (st) st = attReadText(r, 4, a.ContentID);
    if (st) st = r.readInto(5, size);
    if (st) st = attReadText(r, 6, a.StoragePath);
    if (st && withContent) {
        std::optional<sql::Bytes> content;
        st = r.readInto(7, content);
        // NULL leaves Content unset, which sends ReadAttachmentBytes to the file; content that is
        // set but empty is returned as it is.
        if (content) a.Content = std::move(content->data);
    }
    if (!st) return st.error();
    a.Size = size.value_or(0);
    return a;
}

// Separates "no such message in this account" (false) from a failed query (the error), since
// queryRow reports both as errors.
Result<bool> attMessageOwned(sql::Pool& db, std::string_view email, int64_t messageID) {
    auto row = db.queryRow("SELECT id FROM messages WHERE id = ? AND email = ?", messageID, email);
    if (row) return true;
    if (row.error().is(sql::kNoRows)) return false;
    return row.error();
}

// IGNORE skips a link refused as a duplicate instead of reporting it, and the link already there
// keeps its content id.
Status attLink(sql::Pool& db, int64_t messageID, int64_t attachmentID, std::string_view contentID) {
    auto r =
        db.exec("INSERT IGNORE INTO message_inline_images (message_id, attachment_id, content_id) VALUES (?, ?, ?)",
                messageID, attachmentID, contentID);
    if (!r) return r.error();
    return Status::Ok();
}

// One row of the account with that id, with content, and its owner account.
Result<std::optional<Attachment>> attReadOwned(sql::Pool& db, std::string_view email, int64_t id) {
    // The inner format fills the content id slot of kAttListColumns first. The finished row then
    // has the content at index 7 and the owner's address at 8, the index read below.
    auto row = db.queryRow(fmt::format("SELECT {}, a.content, m.email FROM attachments a "
                                       "JOIN messages m ON m.id = a.message_id WHERE a.id = ? AND m.email = ?",
                                       fmt::format(kAttListColumns, "a.content_id")),
                           id, email);
    if (!row) {
        // An unknown id and an id of another account look the same here: both give an empty
        // optional.
        if (row.error().is(sql::kNoRows)) return std::optional<Attachment>();
        return row.error();
    }
    auto a = attScan(*row, true);
    if (!a) return a.error();
    if (Status st = row->readInto(8, a->OwnerEmail); !st) return st.error();
    return std::optional<Attachment>(std::move(*a));
}

// A message that may take over a row, with the content id from its own link to that row.
struct AttAdopter {
    int64_t MessageID = 0;
    std::string ContentID;
};

// A row that outlives its owner message. Linkers is never empty, because an entry is made only
// while a link to the row is being read; the fallback in releaseAttachmentsTx relies on that.
struct AttSharedRow {
    std::optional<std::string> Filename;
    std::vector<AttAdopter> Linkers;  // remaining messages that link the row, by id
};

}  // namespace

// Both conditions are needed: an image without a content id counts as a file, and so does a PDF
// that has one. Only the first six characters are lower-cased and compared, so "IMAGE/PNG"
// matches, while a shorter or empty type cannot.
bool isInlineImage(std::string_view contentID, std::string_view contentType) {
    return !contentID.empty() && text::toLowerASCII(contentType.substr(0, 6)) == "image/";
}

// Looks up the SHA-256 of the content among the account's rows. On a match it only adds a link and
// returns the existing id, so the filename and content type stay those of the first arrival.
// Otherwise it inserts a row owned by this message and links it too. The result 0 means that the
// message is not the account's and nothing was written.
Result<int64_t> InsertAttachment(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view filename,
                                 std::string_view contentType, std::string_view contentID, std::string_view content) {
    // Parts are stored only for the account's own messages: a link or row under another
    // account's message would hand that account this content.
    auto owned = attMessageOwned(db, email, messageID);
    if (!owned) return owned.error();
    if (!*owned) return int64_t{0};

    const std::string hash = crypto::sha256Hex(content);
    auto found = db.queryRow("SELECT id FROM attachments WHERE email = ? AND content_hash = ? LIMIT 1", email, hash);
    if (found) {
        auto id = found->int64(0);
        if (!id) return id.error();
        if (Status st = attLink(db, messageID, *id, contentID); !st) return st.error();
        return *id;
    }
    // Only a missing row leads on to the insert. Going on after a failed lookup could store the
    // same content twice.
    if (!found.error().is(sql::kNoRows)) return found.error();

    auto ins = db.exec(
        "INSERT INTO attachments (message_id, filename, content_type, content_id, size, storage_path, content, "
        "content_hash, email) VALUES (?, ?, ?, ?, ?, NULL, ?, ?, ?)",
        messageID, filename, contentType, contentID, static_cast<int64_t>(content.size()),
        sql::Bytes{std::string(content)}, hash, email);
    if (!ins) return ins.error();
    const int64_t id = ins->lastInsertId;
    // The owner message gets a link as well, so reads that go by links alone, such as
    // GetInlineAttachments, find its parts too.
    if (Status st = attLink(db, messageID, id, contentID); !st) return st.error();
    return id;
}

// Lists the parts that are not inline images in two passes, first the rows the message owns, then
// those it links. Each pass is sorted by id, but the joined list need not be. The first pass
// judges by the row's content id and the second by the link's, so a shared picture can be inline
// in one message and a file in another.
Result<std::vector<Attachment>> GetAttachments(sql::Pool& db, std::string_view email, int64_t messageID) {
    std::vector<Attachment> out;
    std::set<int64_t> kept;
    auto own = db.query(fmt::format("SELECT {} FROM attachments a JOIN messages m ON m.id = a.message_id "
                                    "AND m.email = ? WHERE a.message_id = ? ORDER BY a.id ASC",
                                    fmt::format(kAttListColumns, "a.content_id")),
                        email, messageID);
    if (!own) return own.error();
    Status st = own->each([&](const sql::Rows& r) -> Status {
        auto a = attScan(r, false);
        if (!a) return a.error();
        if (isInlineImage(a->ContentID, a->ContentType)) return Status::Ok();
        kept.insert(a->ID);
        out.push_back(std::move(*a));
        return Status::Ok();
    });
    if (!st) return st.error();

    auto linked = db.query(fmt::format("SELECT {} FROM message_inline_images mi "
                                       "JOIN messages m ON m.id = mi.message_id AND m.email = ? "
                                       "JOIN attachments a ON a.id = mi.attachment_id "
                                       "WHERE mi.message_id = ? ORDER BY a.id ASC",
                                       fmt::format(kAttListColumns, "mi.content_id")),
                           email, messageID);
    if (!linked) return out;  // the own rows still stand on their own
    st = linked->each([&](const sql::Rows& r) -> Status {
        auto a = attScan(r, false);
        if (!a) return a.error();
        // The owner's own rows come back through their links: if row 9 was listed above, kept
        // stops it from being listed again.
        if (isInlineImage(a->ContentID, a->ContentType) || kept.count(a->ID)) return Status::Ok();
        out.push_back(std::move(*a));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

// Returns every linked part with its content, without applying isInlineImage. The content id comes
// from the link, so each message sees its own id for a shared row.
Result<std::vector<Attachment>> GetInlineAttachments(sql::Pool& db, std::string_view email, int64_t messageID) {
    auto rows = db.query(fmt::format("SELECT {}, a.content FROM message_inline_images mi "
                                     "JOIN messages m ON m.id = mi.message_id AND m.email = ? "
                                     "JOIN attachments a ON a.id = mi.attachment_id WHERE mi.message_id = ?",
                                     fmt::format(kAttListColumns, "mi.content_id")),
                         email, messageID);
    if (!rows) return rows.error();
    std::vector<Attachment> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        auto a = attScan(r, true);
        if (!a) return a.error();
        out.push_back(std::move(*a));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

Result<Attachment> GetAttachmentContent(sql::Pool& db, std::string_view email, int64_t id) {
    auto a = attReadOwned(db, email, id);
    if (!a) return a.error();
    // Turns the empty optional back into the kind that a query without a row reports, so callers
    // have one kind to test for.
    if (!*a) return Error("sql: no rows in result set", sql::kNoRows);
    (*a)->OwnerEmail.clear();  // this read does not report the owner
    return std::move(**a);
}

Result<std::optional<Attachment>> GetAttachmentContentWithOwner(sql::Pool& db, std::string_view email, int64_t id) {
    return attReadOwned(db, email, id);
}

// Asks by id alone, and takes the address from the owning message rather than from the attachment
// row.
Result<std::optional<std::string>> GetAttachmentOwner(sql::Pool& db, int64_t id) {
    auto row =
        db.queryRow("SELECT m.email FROM attachments a JOIN messages m ON m.id = a.message_id WHERE a.id = ?", id);
    if (!row) {
        if (row.error().is(sql::kNoRows)) return std::optional<std::string>();
        return row.error();
    }
    auto owner = row->text(0);
    if (!owner) return owner.error();
    return std::optional<std::string>(std::move(*owner));
}

// Counts the message's links without testing content type or content id; GetInlineAttachments
// applies no such test either.
Result<bool> HasInlineAttachments(sql::Pool& db, std::string_view email, int64_t messageID) {
    const sql::Value args[] = {email, messageID};
    auto n = detail::queryCount(db,
                                "SELECT COUNT(*) FROM message_inline_images mi JOIN messages m ON m.id = mi.message_id "
                                "AND m.email = ? WHERE mi.message_id = ?",
                                args);
    if (!n) return n.error();
    return *n > 0;
}

// Applies the rule of isInlineImage in SQL, to owned rows with the row's content id and to linked
// rows with the link's, as GetAttachments does. The second count runs only when the first finds
// nothing. The IS NOT NULL test matters for an image whose content id is NULL: without it the
// whole condition would be NULL and the row would not count as a file.
Result<bool> HasFileAttachments(sql::Pool& db, std::string_view email, int64_t messageID) {
    const sql::Value args[] = {email, messageID};
    auto own =
        detail::queryCount(db,
                           "SELECT COUNT(*) FROM attachments a JOIN messages m ON m.id = a.message_id AND m.email = ? "
                           "WHERE a.message_id = ? AND NOT (a.content_id IS NOT NULL AND a.content_id != '' "
                           "AND a.content_type LIKE 'image/%')",
                           args);
    if (!own) return own.error();
    if (*own > 0) return true;
    auto linked = detail::queryCount(db,
                                     "SELECT COUNT(*) FROM message_inline_images mi "
                                     "JOIN messages m ON m.id = mi.message_id AND m.email = ? "
                                     "JOIN attachments a ON a.id = mi.attachment_id WHERE mi.message_id = ? "
                                     "AND NOT (mi.content_id IS NOT NULL AND mi.content_id != '' "
                                     "AND a.content_type LIKE 'image/%')",
                                     args);
    if (!linked) return linked.error();
    return *linked > 0;
}

// Matching no row is also success: an unknown id or another account's message changes nothing and
// returns Ok.
Status SetHasAttachments(sql::Pool& db, std::string_view email, int64_t messageID, bool has) {
    auto r = db.exec("UPDATE messages SET has_attachments = ? WHERE id = ? AND email = ?", has, messageID, email);
    if (!r) return r.error();
    return Status::Ok();
}

// Counts files and inline images together. UNION drops duplicates, so owned rows 4 and 7 with
// links to 4, 7 and 9 give 3. The EXISTS test brings the count to 0 when the message is not the
// account's.
Result<int64_t> GetAttachmentCount(sql::Pool& db, std::string_view email, int64_t messageID) {
    const sql::Value args[] = {messageID, messageID, messageID, email};
    return detail::queryCount(db,
                              "SELECT COUNT(*) FROM (SELECT a.id FROM attachments a WHERE a.message_id = ? "
                              "UNION SELECT mi.attachment_id FROM message_inline_images mi WHERE mi.message_id = ?) u "
                              "WHERE EXISTS (SELECT 1 FROM messages m WHERE m.id = ? AND m.email = ?)",
                              args);
}

// Prefers content already loaded into the record and otherwise reads the file at StoragePath. The
// path is resolved first, links and ".." included, and is used only if it then lies below the
// attachment folder.
Result<std::string> ReadAttachmentBytes(const std::string& attachmentDir, const Attachment& a) {
    namespace fs = std::filesystem;
    if (a.Content) return *a.Content;
    if (a.StoragePath.empty()) return Error(fmt::format("attachment {} has no content", a.ID));
    std::error_code ec;
    // The folder's own symbolic links must be resolved too, or the resolved file path would not
    // start with a base that is reached through a link.
    const fs::path base = fs::weakly_canonical(fs::absolute(attachmentDir, ec), ec);
    if (ec) return Error(fmt::format("attachment folder: {}", ec.message()));
    fs::path p(a.StoragePath);
    if (p.is_relative()) p = base / p;
    // canonical needs the file to exist, so a missing file ends here with the system's message.
    const fs::path real = fs::canonical(p, ec);
    if (ec) return Error(fmt::format("attachment {} file: {}", a.ID, ec.message()));
    // With base /data/att, the file /data/att/ab/1 gives "ab/1" and passes; /data/other gives
    // "../other" and the folder itself gives ".", so both are refused. The comparison goes by path
    // elements, so /data/att2 does not pass as a longer form of the base.
    const fs::path rel = real.lexically_relative(base);
    if (rel.empty() || rel.is_absolute() || *rel.begin() == ".." || *rel.begin() == ".")
        return Error(fmt::format("attachment {} file lies outside the attachment folder", a.ID));
    if (!fs::is_regular_file(real, ec)) return Error(fmt::format("attachment {} file is not a regular file", a.ID));
    std::ifstream in(real, std::ios::binary);
    if (!in) return Error(fmt::format("attachment {} file cannot be opened", a.ID));
    std::ostringstream buf;
    buf << in.rdbuf();
    // The input stream is tested, not buf: an empty file sets the fail bit on buf because nothing
    // was inserted, yet it is a valid empty result.
    if (in.bad()) return Error(fmt::format("attachment {} file cannot be read", a.ID));
    return buf.str();
}

namespace detail {

// Works in an order that matters: drop the links of these messages, move each of their rows that
// another message of the account still links, then delete the rows they still own. It runs in the
// caller's transaction and returns at the first failure, so undoing the earlier steps is left to
// that transaction. The address only limits who may take over a row; the deletes go by id alone,
// so the ids must already be the account's.
Status releaseAttachmentsTx(sql::Tx& tx, std::string_view email, std::span<const int64_t> messageIDs) {
    if (messageIDs.empty()) return Status::Ok();
    // Links of the doomed messages go first, so every link still pointing at one of their
    // rows afterwards comes from a message that stays.
    Status st = forEachIdChunk(messageIDs, [&](std::span<const int64_t> chunk) -> Status {
        auto r = tx.execArgs(
            fmt::format("DELETE FROM message_inline_images WHERE message_id IN ({})", placeholders(chunk.size())),
            argsWithIds({}, chunk));
        return r ? Status::Ok() : Status(r.error());
    });
    if (!st) return st;

    // Gathers the result by row id, since a row with several links arrives several times: (9, 20)
    // and (9, 31) become one entry for row 9 with linkers 20 and 31, lowest message id first.
    std::map<int64_t, AttSharedRow> shared;
    st = forEachIdChunk(messageIDs, [&](std::span<const int64_t> chunk) -> Status {
        auto rows = tx.queryArgs(fmt::format("SELECT a.id, a.filename, mi.message_id, mi.content_id FROM attachments a "
                                             "JOIN message_inline_images mi ON mi.attachment_id = a.id "
                                             "JOIN messages lm ON lm.id = mi.message_id AND lm.email = ? "
                                             "WHERE a.message_id IN ({}) ORDER BY a.id, mi.message_id",
                                             placeholders(chunk.size())),
                                 argsWithIds({email}, chunk));
        if (!rows) return rows.error();
        return rows->each([&](const sql::Rows& r) -> Status {
            int64_t id = 0;
            std::optional<std::string> filename;
            AttAdopter who;
            if (Status s = r.scan(id, filename, who.MessageID, who.ContentID); !s) return s;
            AttSharedRow& row = shared[id];
            row.Filename = std::move(filename);
            row.Linkers.push_back(std::move(who));
            return Status::Ok();
        });
    });
    if (!st) return st;

    // The row passes to the first linking message whose own rows leave room under the unique
    // (message_id, filename, content_id) key, taking that message's content id; if none does,
    // to the first one without a content id (NULLs never collide).
    for (const auto& [id, row] : shared) {
        bool moved = false;
        for (const AttAdopter& who : row.Linkers) {
            // A NULL filename cannot collide under the unique key, so such a row goes to its first
            // linker unchecked. Otherwise the count is asked afresh for each candidate, and so
            // includes rows that earlier turns of the loop have moved.
            if (row.Filename) {
                auto clash = tx.queryRow(
                    "SELECT COUNT(*) FROM attachments WHERE message_id = ? AND filename = ? AND content_id = ?",
                    who.MessageID, *row.Filename, who.ContentID);
                if (!clash) return clash.error();
                auto n = clash->int64(0);
                if (!n) return n.error();
                if (*n > 0) continue;
            }
            auto r = tx.exec("UPDATE attachments SET message_id = ?, content_id = ? WHERE id = ?", who.MessageID,
                             who.ContentID, id);
            if (!r) return r.error();
            moved = true;
            break;
        }
        if (!moved) {
            auto r = tx.exec("UPDATE attachments SET message_id = ?, content_id = NULL WHERE id = ?",
                             row.Linkers.front().MessageID, id);
            if (!r) return r.error();
        }
    }

    // Rows that still name one of these messages as owner had no remaining linker in the account.
    // Run before the moves, this would delete content that other messages still link.
    return forEachIdChunk(messageIDs, [&](std::span<const int64_t> chunk) -> Status {
        auto r =
            tx.execArgs(fmt::format("DELETE FROM attachments WHERE message_id IN ({})", placeholders(chunk.size())),
                        argsWithIds({}, chunk));
        return r ? Status::Ok() : Status(r.error());
    });
}

}  // namespace detail

}  // namespace qv::store
