// Import: an archive's rows into an existing account of the store, in batches of 500.
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <vector>

#include "admin/archive/archive.hpp"
#include "admin/archive/archive_db.hpp"
#include <fmt/format.h>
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

constexpr int64_t kBatchSize = 500;

constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (email, message_id, thread_id, in_reply_to, subject, from_address, from_name, "
    "to_address, cc_address, bcc_address, reply_to, date, size, body_text, body_html, internal_date, "
    "has_attachments) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '[]', ?, ?, ?, ?, ?, ?, ?)";

// The rows that follow a message (its flags, label links and mappings) are sent as multi-row
// inserts of up to this many rows: one round trip per row kept a MariaDB import waiting on the
// network for most of its time.
constexpr size_t kRowsPerInsert = 250;

struct RowShape {
    std::string_view head;  // up to and including VALUES
    size_t width;           // placeholders per row
    std::string_view tail;  // after the rows
};
constexpr RowShape kFlagRows{
    "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_answered, is_forwarded, is_draft, "
    "is_archived) VALUES ",
    8,
    " ON DUPLICATE KEY UPDATE is_read = VALUES(is_read), is_starred = VALUES(is_starred), "
    "is_answered = VALUES(is_answered), is_forwarded = VALUES(is_forwarded), is_draft = VALUES(is_draft), "
    "is_archived = VALUES(is_archived)"};
constexpr RowShape kLinkRows{"INSERT IGNORE INTO message_labels (email, message_id, label_id) VALUES ", 3, ""};
constexpr RowShape kMappingRows{
    "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES ", 5,
    " ON DUPLICATE KEY UPDATE uid = VALUES(uid), is_current = TRUE"};

// Rows of one shape waiting to be written in the open transaction.
class PendingRows {
public:
    PendingRows(const RowShape& shape, std::string_view what) : shape_(shape), what_(what) {}

    template <class... A>
    Status add(sql::Tx& tx, A&&... values) {
        static_assert(sizeof...(A) > 0);
        (args_.emplace_back(std::forward<A>(values)), ...);
        if (args_.size() / shape_.width >= kRowsPerInsert) return flush(tx);
        return Status::Ok();
    }
    Status flush(sql::Tx& tx) {
        if (args_.empty()) return Status::Ok();
        const size_t rows = args_.size() / shape_.width;
        std::string row = "(";
        for (size_t i = 0; i < shape_.width; ++i) row += i ? ", ?" : "?";
        row += ')';
        std::string sqlText(shape_.head);
        for (size_t i = 0; i < rows; ++i) sqlText.append(i ? ", " : "").append(row);
        sqlText.append(shape_.tail);
        auto r = tx.execArgs(sqlText, args_);
        args_.clear();
        if (!r) return r.error().wrap(std::string("insert ") + std::string(what_));
        return Status::Ok();
    }
    void clear() { args_.clear(); }

private:
    const RowShape& shape_;
    std::string_view what_;
    std::vector<sql::Value> args_;
};

struct MappingRow {
    std::string mailbox;
    std::optional<int64_t> uid;
};

// One archive message, the 22 columns.
struct ArchiveMessage {
    int64_t id = 0;
    std::optional<std::string> headers[9];  // message_id .. reply_to
    std::optional<std::string> date, bodyText, bodyHTML, internalDate;
    int64_t size = 0;
    bool hasAttachments = false;
    bool flags[6] = {};

    const std::optional<std::string>& messageID() const { return headers[0]; }
    const std::optional<std::string>& subject() const { return headers[3]; }
    const std::optional<std::string>& fromAddress() const { return headers[4]; }
};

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

// NULL or empty header text: NULL in the store.
sql::Value headerValue(const std::optional<std::string>& v) {
    if (!v || v->empty()) return nullptr;
    return *v;
}

std::optional<Time> parseTime(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    auto t = parseRFC3339(*v);
    if (!t) return std::nullopt;
    return *t;
}

// The open transaction of one batch: its message insert and the rows waiting to follow.
struct TxBatch {
    std::optional<sql::Tx> tx;
    std::optional<sql::Stmt> insertMessage;
    PendingRows flags{kFlagRows, "flags"}, links{kLinkRows, "label links"}, mappings{kMappingRows, "mappings"};
    int64_t handled = 0;

    Status begin(sql::Pool& store) {
        auto t = store.begin();
        if (!t) return t.error();
        tx.emplace(std::move(*t));
        handled = 0;
        auto st = tx->prepare(kInsertMessage);
        if (!st) {
            close();
            return st.error();
        }
        insertMessage.emplace(std::move(*st));
        return Status::Ok();
    }
    // Flags first: their rows name messages of this batch, as the links and mappings do.
    Status flush() {
        for (PendingRows* rows : {&flags, &links, &mappings})
            if (Status st = rows->flush(*tx); !st) return st;
        return Status::Ok();
    }
    Status commit() {
        Status flushed = flush();
        insertMessage.reset();
        if (!flushed) {
            close();
            return flushed;
        }
        Status st = tx->commit();
        tx.reset();
        return st;
    }
    // Rolls back an open batch.
    void close() {
        insertMessage.reset();
        for (PendingRows* rows : {&flags, &links, &mappings}) rows->clear();
        if (tx) (void)tx->rollback();
        tx.reset();
    }
};

struct ArchiveIndex {
    std::unordered_map<std::string, int64_t> labelIDs;                     // slug -> target label id
    std::unordered_map<int64_t, std::vector<std::string>> slugsByMessage;  // archive id -> slugs
    std::unordered_map<int64_t, std::vector<MappingRow>> mappingsByMessage;
    int64_t mappingRows = 0;
};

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
        index.slugsByMessage[q->int64(0)].push_back(q->text(1));
    }
}

Status readMappings(ArchiveDB& db, ArchiveIndex& index) {
    auto q = db.prepare("SELECT message_id, mailbox, uid FROM message_mailboxes ORDER BY rowid");
    if (!q) return q.error().wrap("read message_mailboxes");
    for (;;) {
        auto more = q->step();
        if (!more) return more.error();
        if (!*more) return Status::Ok();
        index.mappingsByMessage[q->int64(0)].push_back({q->text(1), q->optInt64(2)});
        ++index.mappingRows;
    }
}

Result<std::unordered_map<std::string, int64_t>> preloadMessageIDs(sql::Pool& store, std::string_view target) {
    std::unordered_map<std::string, int64_t> ids;
    auto rows = store.query("SELECT id, message_id FROM messages WHERE email = ? AND message_id IS NOT NULL ORDER BY id",
                            target);
    if (!rows) return rows.error();
    while (rows->next()) {
        int64_t id = 0;
        std::string messageID;
        if (Status st = rows->scan(id, messageID); !st) {
            rows->close();
            return st.error();
        }
        ids[std::move(messageID)] = id;
    }
    if (!rows->status()) return rows->status().error();
    return ids;
}

// Label links and mappings of one archive message onto target message `id`.
Status applyLabelsAndMappingsTx(TxBatch& batch, const ArchiveIndex& index, std::string_view target, int64_t srcID,
                                int64_t id) {
    if (auto it = index.slugsByMessage.find(srcID); it != index.slugsByMessage.end()) {
        for (const std::string& slug : it->second) {
            auto label = index.labelIDs.find(slug);
            if (label == index.labelIDs.end()) continue;
            if (Status st = batch.links.add(*batch.tx, target, id, label->second); !st) return st;
        }
    }
    if (auto it = index.mappingsByMessage.find(srcID); it != index.mappingsByMessage.end()) {
        for (const MappingRow& m : it->second) {
            if (Status st = batch.mappings.add(*batch.tx, target, id, m.mailbox, m.uid.value_or(0), true); !st)
                return st;
        }
    }
    return Status::Ok();
}

Result<int64_t> insertMessage(TxBatch& batch, std::string_view target, const ArchiveMessage& m) {
    std::vector<sql::Value> args;
    args.reserve(16);
    args.emplace_back(target);
    for (const auto& h : m.headers) args.push_back(headerValue(h));
    args.emplace_back(parseTime(m.date));
    args.emplace_back(m.size);
    args.emplace_back(m.bodyText);
    args.emplace_back(m.bodyHTML);
    args.emplace_back(parseTime(m.internalDate));
    args.emplace_back(m.hasAttachments);
    auto r = batch.insertMessage->execArgs(args);
    if (!r) return r.error().wrap("insert message (src " + std::to_string(m.id) + ")");
    if (r->lastInsertId <= 0) return Error("message id (src " + std::to_string(m.id) + "): no id from the insert");
    const int64_t id = r->lastInsertId;
    if (Status st = batch.flags.add(*batch.tx, target, id, m.flags[0], m.flags[1], m.flags[2], m.flags[3], m.flags[4],
                                    m.flags[5]);
        !st)
        return st.error().wrap("src " + std::to_string(m.id));
    return id;
}

// The target message the archive message already is, 0 when none. `withoutMessageID` counts
// the target's messages without a Message-ID (the only ones the de-duplication key can match):
// while there are none, the lookup is skipped.
int64_t findExisting(sql::Pool& store, std::string_view target, const ArchiveMessage& m,
                     const std::unordered_map<std::string, int64_t>& known, int64_t withoutMessageID) {
    if (m.messageID() && !m.messageID()->empty()) {
        if (auto it = known.find(*m.messageID()); it != known.end()) return it->second;
    }
    if (withoutMessageID == 0 || !m.fromAddress() || !m.subject() || !m.date) return 0;
    auto date = parseRFC3339(*m.date);
    if (!date) return 0;
    auto id = store::GetMessageByDedupKey(store, target, *m.fromAddress(), *m.subject(), *date);
    return id ? *id : 0;
}

}  // namespace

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
                           const ImportProgress& progress) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return Error("open export file: stat " + path + ": no such file or directory");
    auto db = ArchiveDB::openReadOnly(path);
    if (!db) return db.error().wrap("open sqlite");

    {
        auto q = db->prepare("SELECT value FROM meta WHERE key = 'schema_version'");
        Result<bool> row = q ? q->step() : Result<bool>(q.error());
        if (row && !*row) row = Error("no schema_version row");
        if (!row) return row.error().wrap("missing schema_version — not a Quorvane export file");
        const std::string version = q->text(0);
        if (version != std::to_string(kSchemaVersion))
            return Error(fmt::format("unsupported export schema version \"{}\" (want {})", version, kSchemaVersion));
    }

    ImportStats stats;
    if (Status st = store::EnsureSystemLabels(store, target); !st) return st.error().wrap("ensure system labels");
    ArchiveIndex index;
    if (Status st = readLabels(store, *db, target, index, stats); !st) return st.error();
    if (Status st = readLinks(*db, index); !st) return st.error();
    if (Status st = readMappings(*db, index); !st) return st.error();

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
    TxBatch batch;
    if (Status st = batch.begin(store); !st) return st.error().wrap("begin seed transaction");

    int64_t processed = 0;
    auto report = [&] {
        if (progress && processed % kBatchSize == 0) progress(processed, total);
    };
    for (;;) {
        auto more = q->step();
        if (!more) {
            batch.close();
            return more.error().wrap("scan message");
        }
        if (!*more) break;
        const ArchiveMessage m = readMessage(*q);
        const int64_t existing = findExisting(store, target, m, *known, withoutMessageID);
        ++processed;
        bool inserted = false;
        int64_t id = existing;
        if (existing) {
            ++stats.Skipped;
            report();
        } else {
            auto newID = insertMessage(batch, target, m);
            if (!newID) {
                batch.close();
                return newID.error();
            }
            id = *newID;
            if (m.messageID() && !m.messageID()->empty()) (*known)[*m.messageID()] = id;
            else ++withoutMessageID;
            inserted = true;
        }
        if (Status st = applyLabelsAndMappingsTx(batch, index, target, m.id, id); !st) {
            batch.close();
            return st.error();
        }
        if (inserted) {
            ++stats.Messages;
            report();
        }
        if (++batch.handled >= kBatchSize) {
            if (Status st = batch.commit(); !st) return inserted ? st.error().wrap("commit batch") : st.error();
            if (Status st = batch.begin(store); !st) return inserted ? st.error().wrap("reopen batch") : st.error();
        }
    }
    if (Status st = batch.commit(); !st) return st.error().wrap("final commit");
    stats.Mappings = index.mappingRows;
    stats.LabelMap = static_cast<int64_t>(index.slugsByMessage.size());
    return stats;
}

}  // namespace qv::admin::archive
