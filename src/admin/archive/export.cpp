// Export: the store's rows of one account into a new archive file.
#include <algorithm>
#include <filesystem>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "admin/archive/archive.hpp"
#include "admin/archive/archive_db.hpp"
#include "admin/archive/archive_schema.hpp"
#include "admin/archive/file_ops.hpp"
#include "admin/archive/store_values.hpp"
#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/accounts.hpp"
#include "store/mail/attachments.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/sync_state.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace qv::admin::archive {

namespace {

// Label links are written in runs of at least this many.
constexpr size_t kLabelRun = 1000;

// The account's message ids, then the messages in pages of them by primary key: a MariaDB
// result set is held whole on the client, and a mailbox with its bodies may not fit in memory.
// (Paging by "email = ? AND id > ? ORDER BY id LIMIT" made SQLite walk and sort the rest of the
// account, bodies included, for every page.)
constexpr std::string_view kMessageIDQuery = "SELECT id FROM messages WHERE email = ? ORDER BY id";
// Also the number of parameters in one page's query: 2500 ids give pages of 1000, 1000 and 500.
constexpr size_t kMessagePage = 1000;
// The 16 archive message columns from `messages`, then the six flags (0 without a flag row).
constexpr std::string_view kMessageQueryHead =
    "SELECT m.id, m.message_id, m.thread_id, m.in_reply_to, m.subject, m.from_address, m.from_name, "
    "m.to_address, m.cc_address, m.reply_to, m.date, m.size, m.has_attachments, m.body_text, m.body_html, "
    "m.internal_date, COALESCE(f.is_read, 0), COALESCE(f.is_starred, 0), COALESCE(f.is_answered, 0), "
    "COALESCE(f.is_forwarded, 0), COALESCE(f.is_draft, 0), COALESCE(f.is_archived, 0) "
    "FROM messages m LEFT JOIN message_flags f ON f.email = m.email AND f.message_id = m.id "
    "WHERE m.id IN (";

// Every label link of the account's own messages, in message order: one pass, one connection.
constexpr std::string_view kLinkQuery =
    "SELECT ml.message_id, ml.label_id FROM message_labels ml "
    "JOIN messages m ON m.id = ml.message_id AND m.email = ml.email "
    "WHERE ml.email = ? ORDER BY ml.message_id, ml.label_id";

// The 22 columns stand in the same order as those of kMessageQueryHead, so store column n goes to
// parameter n + 1. A column added to one list must be added to the other, to the width check and
// to the column numbers in writeMessages.
constexpr std::string_view kArchiveMessageInsert =
    "INSERT OR REPLACE INTO messages (id, message_id, thread_id, in_reply_to, subject, from_address, from_name, "
    "to_address, cc_address, reply_to, date, size, has_attachments, body_text, body_html, internal_date, is_read, "
    "is_starred, is_answered, is_forwarded, is_draft, is_archived) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Every part each of the account's messages carries: its own rows and those it links to (a
// part's content is kept once per account and linked from each message that carries it). Two
// reads, not a UNION: the two content_id columns need not share a collation on MariaDB.
constexpr std::string_view kOwnPartQuery =
    "SELECT a.message_id, a.id, a.content_id FROM attachments a "
    "JOIN messages m ON m.id = a.message_id AND m.email = ?";
// The content_id comes from the link row, so it is the one this message uses for the shared part,
// while attachment_id leads to the part's stored content.
constexpr std::string_view kLinkedPartQuery =
    "SELECT mi.message_id, mi.attachment_id, mi.content_id FROM message_inline_images mi "
    "JOIN messages m ON m.id = mi.message_id AND m.email = ?";

// One label link waiting to be written. The slug points into the map writeLabels returned, which
// must outlive the queue and stay unchanged while pairs wait.
struct LabelPair {
    int64_t messageID;
    const std::string* slug;
};

// Runs the one prepared insert for the queued pairs in order. The vector is emptied after the last
// one succeeds and keeps its capacity for the next run; an empty vector writes nothing. A failure
// stops at once and leaves the vector filled, which is harmless because the export ends there.
Status flushPairs(ArchiveStmt& insert, std::vector<LabelPair>& pairs) {
    for (const LabelPair& p : pairs) {
        insert.bind(1, p.messageID);
        insert.bind(2, std::string_view(*p.slug));
        if (Status st = insert.exec(); !st) return st;
    }
    pairs.clear();
    return Status::Ok();
}

// Writes the rows by which an importer recognises the file. The version is stored as decimal text,
// and importWith compares it as text.
Status writeMeta(ArchiveDB& db, std::string_view email) {
    auto st = db.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)");
    if (!st) return st.error();
    // The array owns the value strings, so the views bound in the loop stay valid.
    const std::pair<std::string_view, std::string> rows[] = {
        {"app", std::string(kAppName)},
        {"schema_version", std::to_string(kSchemaVersion)},
        {"source_email", std::string(email)},
        {"exported_at", formatRFC3339(truncateToSeconds(fromSystem(std::chrono::system_clock::now())))},
    };
    for (const auto& [k, v] : rows) {
        st->bind(1, k);
        st->bind(2, std::string_view(v));
        if (Status s = st->exec(); !s) return s;
    }
    return Status::Ok();
}

// Copies the account's labels and returns a map from store label id to slug. The store links
// messages to labels by id and the archive links them by slug, so writeLabelLinks needs this map
// to translate.
Result<std::unordered_map<int64_t, std::string>> writeLabels(sql::Pool& store, ArchiveDB& db, std::string_view email,
                                                             ExportStats& stats) {
    auto labels = store::GetLabels(store, email);
    if (!labels) return labels.error().wrap("load labels");
    // A plain INSERT: a second label with the same slug breaks UNIQUE(slug) and ends the export,
    // since links by slug could not tell the two apart.
    auto ins = db.prepare(
        "INSERT INTO labels (id, name, slug, color, is_system, is_hidden, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!ins) return ins.error();
    std::unordered_map<int64_t, std::string> slugs;
    for (const store::Label& l : *labels) {
        ins->bind(1, l.ID);
        ins->bind(2, std::string_view(l.Name));
        ins->bind(3, std::string_view(l.Slug));
        ins->bind(4, std::string_view(l.Color));
        ins->bind(5, int64_t{l.IsSystem ? 1 : 0});
        ins->bind(6, int64_t{l.IsHidden ? 1 : 0});
        ins->bind(7, l.SortOrder);
        if (Status st = ins->exec(); !st) return st.error().wrap("write label " + l.Slug);
        ++stats.Labels;
        slugs.emplace(l.ID, l.Slug);
    }
    return slugs;
}

// Reads ids without bodies, so the whole list can be held in memory while the messages themselves
// are fetched in pages.
Result<std::vector<int64_t>> messageIDs(sql::Pool& store, std::string_view email) {
    std::vector<int64_t> ids;
    auto rows = store.query(kMessageIDQuery, email);
    if (!rows) return rows.error();
    while (rows->next()) ids.push_back(cellInt(rows->value(0)));
    // The loop ends alike after the last row and on a failed read; the status tells a full list
    // from a cut one.
    if (!rows->status()) return rows->status().error();
    return ids;
}

// Walks the id list page by page, copying each row straight from the store's result into one
// reused insert. A message deleted from the store after the id list was read simply yields no row
// and is not counted.
Status writeMessages(sql::Pool& store, ArchiveDB& db, std::string_view email, ExportStats& stats) {
    auto ins = db.prepare(kArchiveMessageInsert);
    if (!ins) return ins.error();
    auto ids = messageIDs(store, email);
    if (!ids) return ids.error().wrap("load messages");
    for (size_t from = 0; from < ids->size(); from += kMessagePage) {
        // The last page takes what is left. The loop condition keeps n at 1 or more, so the IN
        // list has at least one placeholder.
        const size_t n = std::min(kMessagePage, ids->size() - from);
        std::string sqlText(kMessageQueryHead);
        std::vector<sql::Value> args;
        args.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            sqlText += i ? ", ?" : "?";
            args.emplace_back((*ids)[from + i]);
        }
        // An IN list says nothing about row order, so the page is sorted to insert messages by
        // ascending id.
        sqlText += ") ORDER BY m.id";
        auto rows = store.queryArgs(sqlText, args);
        if (!rows) return rows.error().wrap("load messages");
        while (rows->next()) {
            // The column numbers below are fixed, so a query with another width is refused before
            // values land in the wrong archive columns.
            if (rows->width() != 22) return Error("scan message: expected 22 columns");
            const int64_t id = cellInt(rows->value(0));
            ins->bind(1, id);
            // Store columns count from 0 and parameters from 1: message_id is column 1 and
            // parameter 2, reply_to is column 9 and parameter 10. NULL headers stay NULL.
            for (int col = 1; col <= 9; ++col) ins->bind(col + 1, cellText(rows->value(col)));
            // The import reads this text back with parseRFC3339 to match messages that have no
            // Message-ID, so its format must stay one that function accepts.
            ins->bind(11, cellTime(rows->value(10)));
            ins->bind(12, cellInt(rows->value(11)));
            // Comparing with 0 stores exactly 0 or 1, whatever nonzero number the store holds. The
            // six flags below are treated the same way.
            ins->bind(13, int64_t{cellInt(rows->value(12)) != 0});
            ins->bind(14, cellText(rows->value(13)));
            ins->bind(15, cellText(rows->value(14)));
            ins->bind(16, cellTime(rows->value(15)));
            for (int col = 16; col < 22; ++col) ins->bind(col + 1, int64_t{cellInt(rows->value(col)) != 0});
            if (Status st = ins->exec(); !st) {
                // The result is only partly read at this point, so it is closed before the
                // function leaves.
                rows->close();
                return st.error().wrap("write message " + std::to_string(id));
            }
            ++stats.Messages;
        }
        if (!rows->status()) return rows->status().error().wrap("scan message");
    }
    return Status::Ok();
}

// Turns the store's links by label id into archive links by slug, queueing them so that inserts
// run in batches between reads. The query's message order matters: a change of message id is what
// marks the point where a batch may go out.
Status writeLabelLinks(sql::Pool& store, ArchiveDB& db, std::string_view email,
                       const std::unordered_map<int64_t, std::string>& slugs) {
    auto ins = db.prepare("INSERT OR IGNORE INTO message_labels (message_id, label_slug) VALUES (?, ?)");
    if (!ins) return ins.error();
    auto rows = store.query(kLinkQuery, email);
    if (!rows) return rows.error().wrap("load labels for messages");
    std::vector<LabelPair> pending;
    pending.reserve(kLabelRun);
    // No message seen yet. The queue is empty on the first row, so the change from 0 to a real id
    // flushes nothing.
    int64_t current = 0;
    while (rows->next()) {
        const int64_t messageID = cellInt(rows->value(0));
        // Pairs go out only between messages, so one message's links are never split.
        if (messageID != current && pending.size() >= kLabelRun) {
            // A run can exceed kLabelRun: with 998 pairs queued, a message with five links brings
            // it to 1003, and the flush comes with the first row of the next message.
            if (Status st = flushPairs(*ins, pending); !st) {
                rows->close();
                return st;
            }
        }
        current = messageID;
        // A link to a label that is not the account's own is dropped.
        auto it = slugs.find(cellInt(rows->value(1)));
        // The pointer goes to the map's own string, which saves copying a slug for each link.
        if (it != slugs.end()) pending.push_back({messageID, &it->second});
    }
    if (!rows->status()) return rows->status().error().wrap("load labels for message " + std::to_string(current));
    // Writes what is left after the last message, which may be fewer than kLabelRun pairs or none.
    return flushPairs(*ins, pending);
}

// Takes the account's mailbox mappings in chunks through a callback, so they need not be held at
// once here. A failed insert is returned from the callback and comes back as the result of the
// whole walk.
Status writeMappings(sql::Pool& store, ArchiveDB& db, std::string_view email, ExportStats& stats) {
    auto ins = db.prepare(
        "INSERT OR IGNORE INTO message_mailboxes (message_id, mailbox, uid, is_current) VALUES (?, ?, ?, ?)");
    if (!ins) return ins.error();
    bool writeFailed = false;  // our own write's error goes back as it is
    Status walked =
        store::GetMailboxMappings(store, email, [&](std::span<const store::MailboxMapping> chunk) -> Status {
            for (const store::MailboxMapping& m : chunk) {
                ins->bind(1, m.MessageID);
                ins->bind(2, std::string_view(m.Mailbox));
                ins->bind(3, m.UID);
                ins->bind(4, int64_t{m.Current ? 1 : 0});
                if (Status st = ins->exec(); !st) {
                    writeFailed = true;
                    return st.error().wrap("write mapping");
                }
                ++stats.Mappings;
            }
            return Status::Ok();
        });
    if (!walked) {
        // The callback has already wrapped this error with "write mapping"; the store's own errors
        // get their context on the next line.
        if (writeFailed) return walked;
        return walked.error().wrap("export mailbox mappings");
    }
    return Status::Ok();
}

// Each mailbox's UIDVALIDITY as the account's last sync saw it.
Status writeMailboxes(sql::Pool& store, ArchiveDB& db, std::string_view email) {
    auto states = store::GetSyncState(store, email);
    if (!states) return states.error().wrap("load mailboxes");
    // The name is the primary key, so should a mailbox be listed twice, the later state replaces
    // the earlier one.
    auto ins = db.prepare("INSERT OR REPLACE INTO mailboxes (name, uid_validity) VALUES (?, ?)");
    if (!ins) return ins.error();
    for (const store::SyncState& s : *states) {
        ins->bind(1, std::string_view(s.Mailbox));
        ins->bind(2, s.UIDValidity);
        if (Status st = ins->exec(); !st) return st.error().wrap("write mailbox " + s.Mailbox);
    }
    return Status::Ok();
}

// One part as carried by one message. The two ids identify it; contentID travels along but takes
// no part in the comparison.
struct PartRef {
    int64_t messageID = 0;
    int64_t attachmentID = 0;
    std::string contentID;
};

// The parts with their bytes; one read per part, so no more than one part is held at once.
Status writeAttachments(sql::Pool& store, ArchiveDB& db, std::string_view email, const std::string& attachmentDir) {
    std::vector<PartRef> refs;
    // Own parts are collected before linked ones, and the stable sort below relies on that order
    // to decide which content_id is kept.
    for (std::string_view query : {kOwnPartQuery, kLinkedPartQuery}) {
        auto rows = store.query(query, email);
        if (!rows) return rows.error().wrap("load attachments");
        while (rows->next())
            refs.push_back({cellInt(rows->value(0)), cellInt(rows->value(1)), cellText(rows->value(2)).value_or("")});
        if (!rows->status()) return rows->status().error().wrap("load attachments");
    }
    // An own row and its link name the same part once.
    std::stable_sort(refs.begin(), refs.end(), [](const PartRef& a, const PartRef& b) {
        // Equal ids keep their order of arrival, so an own row stays ahead of its link. Own (7, 3,
        // "a") and link (7, 3, "b") end as (7, 3, "a"), while link (8, 3, "b") remains because
        // message 8 carries the part too.
        return std::tie(a.messageID, a.attachmentID) < std::tie(b.messageID, b.attachmentID);
    });
    // std::unique compares neighbours and keeps the first of each group, so it depends on the sort
    // above.
    refs.erase(std::unique(refs.begin(), refs.end(),
                           [](const PartRef& a, const PartRef& b) {
                               return a.messageID == b.messageID && a.attachmentID == b.attachmentID;
                           }),
               refs.end());
    // The archive table has no unique key, so the removal of duplicates above is what keeps a part
    // from being stored twice for one message.
    auto ins = db.prepare(
        "INSERT INTO attachments (message_id, filename, content_type, content_id, content) VALUES (?, ?, ?, ?, ?)");
    if (!ins) return ins.error();
    for (const PartRef& r : refs) {
        auto part = store::GetAttachmentContent(store, email, r.attachmentID);
        // A failed lookup is turned into the same kind of result as a failed read, so both reach
        // the one branch below that logs and skips.
        Result<std::string> bytes = part ? store::ReadAttachmentBytes(attachmentDir, *part) : part.error();
        if (!bytes) {
            log::printf("[admin] export {}: attachment {} of message {} left out: {}", email, r.attachmentID,
                        r.messageID, bytes.error().message);
            // An unreadable part does not end the export: the archive is completed without it, and
            // the log line names the part and its message.
            continue;
        }
        // Checked with the contentID of this message's reference, and before binding, so a refused
        // part is not copied into SQLite.
        if (!partWithinLimits(part->Filename, part->ContentType, r.contentID, bytes->size())) {
            log::printf("[admin] export {}: attachment {} of message {} left out: beyond the stored parts' limits",
                        email, r.attachmentID, r.messageID);
            continue;
        }
        ins->bind(1, r.messageID);
        ins->bind(2, std::string_view(part->Filename));
        ins->bind(3, std::string_view(part->ContentType));
        ins->bind(4, std::string_view(r.contentID));
        ins->bindBlob(5, *bytes);
        // Unlike a part that cannot be read, a failed write to the archive ends the export.
        if (Status st = ins->exec(); !st) return st.error().wrap("write attachment");
    }
    return Status::Ok();
}

// Everything between opening the temporary file and closing it.
Status writeArchive(sql::Pool& store, ArchiveDB& db, std::string_view email, const std::string& attachmentDir,
                    ExportStats& stats) {
    // The schema holds several statements, which exec runs in one call, before the transaction is
    // opened.
    if (Status st = db.exec(kArchiveSchema); !st) return st.error().wrap("create sqlite schema");
    // One archive transaction: with the journal off it still spares a commit per row.
    if (Status st = db.exec("BEGIN"); !st) return st;
    // An early return from here on leaves the transaction open. That is enough: Export then drops
    // the connection and deletes the temporary file, so no partial archive reaches the
    // destination.
    if (Status st = writeMeta(db, email); !st) return st.error().wrap("write meta");
    // Labels come before links because writeLabelLinks needs the returned map, which has to live
    // until its last pair is written.
    auto slugs = writeLabels(store, db, email, stats);
    if (!slugs) return slugs.error();
    if (Status st = writeMessages(store, db, email, stats); !st) return st;
    if (Status st = writeLabelLinks(store, db, email, *slugs); !st) return st;
    if (Status st = writeMappings(store, db, email, stats); !st) return st;
    if (Status st = writeMailboxes(store, db, email); !st) return st;
    if (Status st = writeAttachments(store, db, email, attachmentDir); !st) return st;
    return db.exec("COMMIT");
}

// Removes the temporary file on every way out of Export.
struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() {
        // After a successful rename nothing is left at this path, which remove does not treat as
        // an error. The error_code form also keeps the destructor from throwing on file system
        // errors.
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
};

}  // namespace

// Builds the archive under a temporary name and renames it over dest once it is written, closed
// and flushed. Until that rename, a failure leaves an earlier file at dest as it was.
Result<Exported> Export(sql::Pool& store, std::string_view email, const std::string& dest,
                        const std::string& attachmentDir) {
    // A bare file name has an empty parent path; there is then no folder to make and the archive
    // goes into the current directory.
    const std::string dir = std::filesystem::path(dest).parent_path().string();
    if (!dir.empty())
        if (Status st = makeArchiveFolder(dir); !st) return Error("create export dir: mkdir " + st.error().message);
    // The temporary file sits next to dest because a rename cannot cross file systems.
    const std::string tmp = dest + ".tmp";
    std::error_code ec;
    // Clears what an interrupted export left behind, since createPrivateFile refuses an existing
    // name. The error is ignored because a file that is still there makes that call fail anyway.
    std::filesystem::remove(tmp, ec);
    // Declared before the connection's scope, so the database is closed by the time the file is
    // removed.
    RemoveOnExit cleanup{tmp};
    // The file is made first, with mode 0600, because ArchiveDB::create opens an existing file and
    // would not set its mode.
    if (Status st = createPrivateFile(tmp); !st) return st.error().wrap("open sqlite");
    Exported out;
    {
        auto db = ArchiveDB::create(tmp);
        if (!db) return db.error().wrap("open sqlite");
        if (Status st = writeArchive(store, *db, email, attachmentDir, out.Stats); !st) return st.error();
        // Closed explicitly so that a failure is reported before the rename. The writers'
        // statements were local to them and are finalized by now, which sqlite3_close requires.
        if (Status st = db->close(); !st) return st.error().wrap("close sqlite");
    }
    if (Status st = flushAndRename(tmp, dest); !st) return st.error().wrap("finalize export file");
    // Hashes the file under its final name, after SQLite has closed it, so the digest covers the
    // finished archive.
    auto digest = sha256File(dest);
    if (!digest) return digest.error();
    out.SHA256 = std::move(*digest);
    return out;
}

std::string SanitizeFilename(std::string_view s) {
    std::string out;
    // An '@' grows by three characters, so the spare 8 covers two of them without another
    // allocation.
    out.reserve(s.size() + 8);
    for (char c : s) {
        if (c == '@') out += "-at-";
        else if (c == '.' || c == '/' || c == ':') out += '-';
        else out += c;
    }
    return out;
}

}  // namespace qv::admin::archive
