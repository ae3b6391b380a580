// Import: an archive's rows into an existing account of the store, in batches of 500.
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include "admin/archive/archive.hpp"
#include "admin/archive/archive_db.hpp"
#include "admin/archive/import_batch.hpp"
#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "sql/stmt.hpp"
#include "sql/tx.hpp"
#include "store/mail/ingest.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/mailbox_labels.hpp"
#include "util/time.hpp"

namespace qv::admin::archive {

namespace {

// Counts the archive messages handled, skipped ones included, and also sets how often progress is
// reported.
constexpr int64_t kBatchSize = 500;

// The id of a message inserted in the open batch whose row is still queued.
constexpr int64_t kIDQueued = -1;

// Reads by position, so it is tied to the SELECT in importWith: column 0 is the id, 1 to 9 the
// headers, 16 to 21 the flags. NULL texts stay absent instead of becoming empty, which
// findExisting relies on.
ArchiveMessage readMessage(const ArchiveStmt& st) {
    ArchiveMessage m;
    m.id = st.int64(0);
    for (int i = 0; i < 9; ++i) m.headers[i] = st.optText(i + 1);
    m.date = st.optText(10);
    m.size = st.int64(11);
    m.hasAttachments = st.int64(12) != 0;
    m.bodyText = st.optText(13);
    m.bodyHTML = st.optText(14);
    m.internalDate = st.optText(15);
    for (int i = 0; i < 6; ++i) m.flags[i] = st.int64(16 + i) != 0;
    return m;
}

// Makes sure the target has a label for each slug in the archive and records the target's own id
// for it. The archive's label ids belong to the source account, so they are not used for linking.
Status readLabels(sql::Pool& store, ArchiveDB& db, std::string_view target, ArchiveIndex& index, ImportStats& stats) {
    auto q = db.prepare("SELECT id, name, slug, color, is_system FROM labels ORDER BY id");
    if (!q) return q.error().wrap("read labels");
    for (;;) {
        auto more = q->step();
        if (!more) return more.error();
        if (!*more) break;
        const std::string name = q->text(1), slug = q->text(2);
        if (Status st = store::EnsureMailboxLabel(store, target, name, slug, ""); !st)
            return st.error().wrap("ensure label " + slug);
        auto label = store::GetLabelBySlug(store, target, slug);
        if (!label) return label.error().wrap("resolve label " + slug + " after ensure");
        // The lookup can succeed without finding a label, so a missing one is an error of its own
        // and the dereference below is valid.
        if (!*label) return Error("resolve label " + slug + " after ensure: no such label");
        index.labelIDs[slug] = (*label)->ID;
        ++stats.Labels;
    }
    return Status::Ok();
}

Status readLinks(ArchiveDB& db, ArchiveIndex& index) {
    auto q = db.prepare("SELECT message_id, label_slug FROM message_labels ORDER BY rowid");
    if (!q) return q.error().wrap("read message_labels");
    for (;;) {
        auto more = q->step();
        if (!more) return more.error();
        if (!*more) return Status::Ok();
        // Keyed by the archive's message id. A message without links gets no entry, which is why
        // the map's size can serve as the LabelMap count.
        index.slugsByMessage[q->int64(0)].push_back(q->text(1));
    }
}

// Format 2: the UIDVALIDITY the source last saw of each mailbox.
Status readMailboxes(ArchiveDB& db, ArchiveIndex& index) {
    auto q = db.prepare("SELECT name, uid_validity FROM mailboxes WHERE uid_validity IS NOT NULL");
    if (!q) return q.error().wrap("read mailboxes");
    for (;;) {
        auto more = q->step();
        if (!more) return more.error();
        if (!*more) return Status::Ok();
        // Mailboxes with NULL are filtered out by the query, so a missing key means that the
        // source's UIDVALIDITY is unknown.
        index.uidValidity[q->text(0)] = q->int64(1);
    }
}

Status readMappings(ArchiveDB& db, ArchiveIndex& index) {
    auto q = db.prepare("SELECT message_id, mailbox, uid FROM message_mailboxes ORDER BY rowid");
    if (!q) return q.error().wrap("read message_mailboxes");
    for (;;) {
        auto more = q->step();
        if (!more) return more.error();
        if (!*more) return Status::Ok();
        // The UID may be NULL in the archive and is kept as absent, not as 0.
        index.mappingsByMessage[q->int64(0)].push_back({q->text(1), q->optInt64(2)});
        ++index.mappingRows;
    }
}

// Loads the target's Message-IDs once, so that matching an archive message is a map lookup instead
// of a query per message.
Result<std::unordered_map<std::string, int64_t>> preloadMessageIDs(sql::Pool& store, std::string_view target) {
    std::unordered_map<std::string, int64_t> ids;
    auto rows = store.query(
        "SELECT id, message_id FROM messages WHERE email = ? AND message_id IS NOT NULL ORDER BY id", target);
    if (!rows) return rows.error();
    while (rows->next()) {
        int64_t id = 0;
        std::string messageID;
        if (Status st = rows->scan(id, messageID); !st) {
            rows->close();
            return st.error();
        }
        // Should several target messages share a Message-ID, the ascending id order lets the last
        // one, with the highest id, win.
        ids[std::move(messageID)] = id;
    }
    if (!rows->status()) return rows->status().error();
    return ids;
}

// The target message the archive message already is, 0 when none. `withoutMessageID` counts
// the target's messages without a Message-ID (the only ones the de-duplication key can match):
// while there are none, the lookup is skipped.
int64_t findExisting(sql::Pool& store, std::string_view target, const ArchiveMessage& m,
                     const std::unordered_map<std::string, int64_t>& known, int64_t withoutMessageID) {
    // An empty Message-ID counts as none. When an entry still holds kIDQueued, importWith has the
    // queue inserted before it calls this, so that the id found is a real one.
    if (m.messageID() && !m.messageID()->empty()) {
        if (auto it = known.find(*m.messageID()); it != known.end()) return it->second;
    }
    if (withoutMessageID == 0 || !m.fromAddress() || !m.subject() || !m.date) return 0;
    auto date = parseRFC3339(*m.date);
    // Without a readable date the key is incomplete, and the message is treated as new.
    if (!date) return 0;
    auto id = store::GetMessageByDedupKey(store, target, *m.fromAddress(), *m.subject(), *date);
    return id ? *id : 0;
}

}  // namespace

// Reads a single meta value through a read-only connection of its own. A missing key is an error,
// so an empty result means that the stored value is empty.
Result<std::string> ReadMeta(const std::string& path, std::string_view key) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return Error("open export file: stat " + path + ": no such file or directory");
    auto db = ArchiveDB::openReadOnly(path);
    if (!db) return db.error();
    auto q = db->prepare("SELECT value FROM meta WHERE key = ?");
    if (!q) return q.error();
    q->bind(1, key);
    auto row = q->step();
    if (!row) return row.error();
    if (!*row) return Error(fmt::format("meta key \"{}\" not found", key));
    return q->text(0);
}

Result<ImportStats> Import(sql::Pool& store, const std::string& path, std::string_view target,
                           const ServerMailboxes& server, const ImportProgress& progress) {
    // Passing no forced insert method leaves that choice to TxBatch.
    return importWith(store, path, target, server, progress, std::nullopt);
}

// Checks the archive's version, indexes its labels, links and mappings in memory, then walks its
// messages once by id. Each message is either matched to one the target already has or queued as
// new, and the work is committed in batches. A failure rolls back the open batch only; a repeated
// import finds the messages already committed by their Message-ID or by sender, subject and date.
Result<ImportStats> importWith(sql::Pool& store, const std::string& path, std::string_view target,
                               const ServerMailboxes& server, const ImportProgress& progress,
                               std::optional<MessageInserts> forced) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return Error("open export file: stat " + path + ": no such file or directory");
    auto db = ArchiveDB::openReadOnly(path);
    if (!db) return db.error().wrap("open sqlite");

    int version = 0;
    {
        auto q = db->prepare("SELECT value FROM meta WHERE key = 'schema_version'");
        // A failed prepare, a failed step and an absent row are folded into one result, so all
        // three are reported as a missing version.
        Result<bool> row = q ? q->step() : Result<bool>(q.error());
        if (row && !*row) row = Error("no schema_version row");
        if (!row) return row.error().wrap("missing schema_version — not a Quorvane export file");
        const std::string text = q->text(0);
        // The text must equal a supported number exactly: "2" matches, "02" does not. The version
        // stays 0 when none matches, and nothing has been written to the store by then.
        for (int v = kFirstSchemaVersion; v <= kSchemaVersion; ++v)
            if (text == std::to_string(v)) version = v;
        if (version == 0)
            return Error(fmt::format("unsupported export schema version \"{}\" (want {})", text, kSchemaVersion));
    }

    ImportStats stats;
    // This and readLabels write to the store before the first batch begins, so rolling back a
    // batch does not undo the labels they create.
    if (Status st = store::EnsureSystemLabels(store, target); !st) return st.error().wrap("ensure system labels");
    ArchiveIndex index;
    if (Status st = readLabels(store, *db, target, index, stats); !st) return st.error();
    if (Status st = readLinks(*db, index); !st) return st.error();
    if (Status st = readMappings(*db, index); !st) return st.error();
    // Declared out here because the batch keeps a pointer to the statement, which therefore has to
    // outlive the branch that prepares it.
    std::optional<ArchiveStmt> parts;
    // Format 1 archives have neither of these tables, and preparing a query on them would fail the
    // import.
    if (version >= 2) {
        if (Status st = readMailboxes(*db, index); !st) return st.error();
        auto q = db->prepare(
            "SELECT filename, content_type, content_id, content FROM attachments WHERE message_id = ? ORDER BY rowid");
        if (!q) return q.error().wrap("read attachments");
        parts.emplace(std::move(*q));
        // withParts is empty both for format 1 and for a format 2 archive without parts; this flag
        // tells the two apart.
        index.carriesParts = true;
        auto with = db->prepare("SELECT DISTINCT message_id FROM attachments");
        if (!with) return with.error().wrap("read attachments");
        for (;;) {
            auto more = with->step();
            if (!more) return more.error().wrap("read attachments");
            if (!*more) break;
            index.withParts.insert(with->int64(0));
        }
    }

    // Used for progress reports only. If the count fails it stays 0 and the import goes on.
    int64_t total = 0;
    if (auto q = db->prepare("SELECT COUNT(*) FROM messages")) {
        if (auto row = q->step(); row && *row) total = q->int64(0);
    }
    auto known = preloadMessageIDs(store, target);
    if (!known) return known.error().wrap("preload existing message ids");
    int64_t withoutMessageID = 1;  // unknown: look up
    if (auto row = store.queryRow("SELECT COUNT(*) FROM messages WHERE email = ? AND message_id IS NULL", target))
        (void)row->scan(withoutMessageID);

    auto q = db->prepare(
        "SELECT id, message_id, thread_id, in_reply_to, subject, from_address, from_name, to_address, cc_address, "
        "reply_to, date, size, has_attachments, body_text, body_html, internal_date, is_read, is_starred, "
        "is_answered, is_forwarded, is_draft, is_archived FROM messages ORDER BY id");
    if (!q) return q.error().wrap("read messages");
    // Rolls back an open batch on every way out; ends before `parts` and `q`, which it reads.
    TxBatch batch(store, target, index, server, parts ? &*parts : nullptr, forced);
    if (Status st = batch.begin(); !st) return st.error().wrap("begin seed transaction");

    int64_t processed = 0;
    auto report = [&] {
        // Called at multiples of 500: with 1200 messages, progress is reported at 500 and at 1000.
        if (progress && processed % kBatchSize == 0) progress(processed, total);
    };
    for (;;) {
        auto more = q->step();
        if (!more) return more.error().wrap("scan message");
        if (!*more) break;
        ArchiveMessage m = readMessage(*q);
        const bool hasMessageID = m.messageID() && !m.messageID()->empty();
        // Its Message-ID came with a message still queued in this batch: that one's id first.
        if (hasMessageID) {
            // Without this, findExisting would return -1, and the message would be attached to
            // that placeholder as if it were a row id.
            if (auto it = known->find(*m.messageID()); it != known->end() && it->second == kIDQueued) {
                if (Status st = batch.insertQueued(); !st) return st.error();
            }
        }
        // A message found by sender, subject and date sees the batch's earlier ones inserted,
        // whichever way they are inserted.
        if (!hasMessageID && withoutMessageID > 0 && m.fromAddress() && m.subject() && m.date) {
            // Rows still waiting in the queue are invisible to the lookup, so two equal messages
            // in one batch would both be added. Messages that cannot reach the lookup leave the
            // queue alone.
            if (Status st = batch.insertQueued(); !st) return st.error();
        }
        const int64_t existing = findExisting(store, target, m, *known, withoutMessageID);
        ++processed;
        bool inserted = false;
        Status added;
        if (existing) {
            ++stats.Skipped;
            report();
            // A message the target already has still goes through the batch. Its archive id is
            // passed as well because the index of links and mappings is keyed by it.
            added = batch.addExisting(m.id, existing, m.messageID());
        } else {
            int64_t* idOut = nullptr;
            if (hasMessageID) {
                // findExisting did not find this Message-ID, so the map gains a new slot. It holds
                // the placeholder until the row's real id is written through idOut, and a later
                // archive message with the same Message-ID then matches it.
                idOut = &(*known)[*m.messageID()];
                *idOut = kIDQueued;
            } else {
                // From here on the target has such a message, so later ones are looked up even if
                // the count started at 0.
                ++withoutMessageID;
            }
            // Map values keep their address while the map grows, so the slot outlives the queue.
            added = batch.addNew(std::move(m), idOut);
            inserted = true;
        }
        if (!added) return added.error();
        if (inserted) {
            ++stats.Messages;
            report();
        }
        // Matched messages count towards the batch as well as new ones, so a run of them also
        // leads to a commit.
        if (++batch.handled >= kBatchSize) {
            // Queued messages fail as they would have one by one, not as the commit.
            if (Status st = batch.insertQueued(); !st) return st.error();
            if (Status st = batch.commit(); !st) return inserted ? st.error().wrap("commit batch") : st.error();
            if (Status st = batch.begin(); !st) return inserted ? st.error().wrap("reopen batch") : st.error();
        }
    }
    // The last batch may hold fewer messages than kBatchSize or none at all; its queue is still
    // emptied before the commit.
    if (Status st = batch.insertQueued(); !st) return st.error();
    if (Status st = batch.commit(); !st) return st.error().wrap("final commit");
    // Counts the mapping rows read from the archive, while Placed is the batch's own count.
    stats.Mappings = index.mappingRows;
    stats.Placed = batch.placed();
    // Counts messages that have links, not the links: three messages with five links between them
    // give 3.
    stats.LabelMap = static_cast<int64_t>(index.slugsByMessage.size());
    return stats;
}

}  // namespace qv::admin::archive
