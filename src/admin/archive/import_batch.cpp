#include "admin/archive/import_batch.hpp"

#include <utility>

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "sql/row.hpp"
#include "sql/tx.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "util/time.hpp"

namespace qv::admin::archive {

namespace {

constexpr std::string_view kMessageColumns =
    "INSERT INTO messages (email, message_id, thread_id, in_reply_to, subject, from_address, from_name, "
    "to_address, cc_address, bcc_address, reply_to, date, size, body_text, body_html, internal_date, "
    "has_attachments) VALUES ";
constexpr std::string_view kMessageRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?, '[]', ?, ?, ?, ?, ?, ?, ?)";

// New messages per multi-row INSERT, and the bytes of text they may carry together: a round
// trip per message left a MariaDB import waiting on the network for most of its time, while
// the statement stays well inside the server's smallest usual packet limit (4 MiB).
constexpr size_t kMessagesPerInsert = 100;
constexpr size_t kBytesPerInsert = 2 << 20;

// The rows that follow a message (its flags, label links and mappings) are sent as multi-row
// inserts of up to this many rows.
constexpr size_t kRowsPerInsert = 250;

// `head`, then `rows` copies of `row` separated by commas.
std::string repeatedRows(std::string_view head, std::string_view row, size_t rows) {
    std::string sql(head);
    sql.reserve(head.size() + rows * (row.size() + 2));
    for (size_t i = 0; i < rows; ++i) sql.append(i ? ", " : "").append(row);
    return sql;
}

}  // namespace

// Named: TxBatch::State holds these.
namespace batchrows {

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
        std::string row = "(";
        for (size_t i = 0; i < shape_.width; ++i) row += i ? ", ?" : "?";
        row += ')';
        std::string sqlText = repeatedRows(shape_.head, row, args_.size() / shape_.width);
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

}  // namespace batchrows

namespace {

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

// The placeholders of kMessageRow for `m`, appended to `args`.
void appendMessageValues(std::vector<sql::Value>& args, std::string_view target, const ArchiveMessage& m) {
    args.emplace_back(target);
    for (const auto& h : m.headers) args.push_back(headerValue(h));
    args.emplace_back(parseTime(m.date));
    args.emplace_back(m.size);
    args.emplace_back(m.bodyText);
    args.emplace_back(m.bodyHTML);
    args.emplace_back(parseTime(m.internalDate));
    args.emplace_back(m.hasAttachments);
}

// What a message adds to a multi-row statement, roughly: its texts.
size_t textBytes(const ArchiveMessage& m) {
    size_t n = 0;
    for (const auto& h : m.headers) n += h ? h->size() : 0;
    for (const auto* t : {&m.bodyText, &m.bodyHTML}) n += *t ? (*t)->size() : 0;
    return n;
}

std::string srcText(int64_t srcID) { return "src " + std::to_string(srcID); }

// The server's answer, or OneRow when it has none (no InnoDB).
MessageInserts askServer(sql::Tx& tx) {
    auto row = tx.queryRow("SELECT @@innodb_autoinc_lock_mode, @@auto_increment_increment");
    int64_t lockMode = 0, increment = 0;
    if (!row || !row->scan(lockMode, increment)) return MessageInserts::OneRow;
    return messageInsertsFor(lockMode, increment);
}

}  // namespace

MessageInserts messageInsertsFor(int64_t autoincLockMode, int64_t autoIncrementIncrement) {
    const bool consecutive = autoincLockMode == 0 || autoincLockMode == 1;
    return consecutive && autoIncrementIncrement == 1 ? MessageInserts::MultiRow : MessageInserts::OneRow;
}

struct TxBatch::State {
    // An archive message in archive order: new ones wait here for their id.
    struct Queued {
        int64_t srcID = 0;
        int64_t id = 0;                       // 0 until a new message is inserted
        std::optional<ArchiveMessage> fresh;  // set for a new message
        int64_t* idOut = nullptr;
    };

    State(sql::Pool& s, std::string_view t, const ArchiveIndex& i, std::optional<MessageInserts> f)
        : store(s), target(t), index(i), forced(f) {}

    sql::Pool& store;
    std::string target;
    const ArchiveIndex& index;
    std::optional<MessageInserts> forced;
    std::optional<sql::Tx> tx;
    std::vector<Queued> queue;
    size_t queuedNew = 0, queuedBytes = 0;
    batchrows::PendingRows flags{batchrows::kFlagRows, "flags"}, links{batchrows::kLinkRows, "label links"};
    // Through the store's one write of a place's UID, which drops the flags kept for an old UID.
    std::vector<store::MessageMailboxRow> mappings;

    Status flushMappings() {
        Status st = store::InsertMessageMailboxes(*tx, target, mappings);
        mappings.clear();
        if (!st) return st.error().wrap("insert mappings");
        return Status::Ok();
    }

    Status insertOne(Queued& q) {
        std::vector<sql::Value> args;
        args.reserve(16);
        appendMessageValues(args, target, *q.fresh);
        auto r = tx->execArgs(repeatedRows(kMessageColumns, kMessageRow, 1), args);
        if (!r) return r.error().wrap("insert message (" + srcText(q.srcID) + ")");
        if (r->lastInsertId <= 0) return Error("message id (" + srcText(q.srcID) + "): no id from the insert");
        q.id = r->lastInsertId;
        return Status::Ok();
    }

    // One INSERT for every new message queued; ids count on from the first.
    Status insertMany() {
        std::vector<sql::Value> args;
        args.reserve(queuedNew * 16);
        Queued* first = nullptr;
        for (Queued& q : queue) {
            if (!q.fresh) continue;
            if (!first) first = &q;
            appendMessageValues(args, target, *q.fresh);
        }
        auto r = tx->execArgs(repeatedRows(kMessageColumns, kMessageRow, queuedNew), args);
        if (!r) {
            // A deadlock ended the transaction: nothing to redo in it.
            if (r.error().is(sql::kBusy)) return r.error().wrap("insert message (" + srcText(first->srcID) + ")");
            // The statement left nothing behind: row by row, the error names its message.
            for (Queued& q : queue)
                if (q.fresh)
                    if (Status st = insertOne(q); !st) return st;
            return Status::Ok();
        }
        if (r->lastInsertId <= 0 || r->rowsAffected != static_cast<int64_t>(queuedNew))
            return Error("message id (" + srcText(first->srcID) + "): no ids from the insert");
        int64_t next = r->lastInsertId;
        for (Queued& q : queue)
            if (q.fresh) q.id = next++;
        return Status::Ok();
    }

    // Label links and mappings of archive message `srcID` onto target message `id`.
    Status addLinksAndMappings(int64_t srcID, int64_t id) {
        if (auto it = index.slugsByMessage.find(srcID); it != index.slugsByMessage.end()) {
            for (const std::string& slug : it->second) {
                auto label = index.labelIDs.find(slug);
                if (label == index.labelIDs.end()) continue;
                if (Status st = links.add(*tx, target, id, label->second); !st) return st;
            }
        }
        if (auto it = index.mappingsByMessage.find(srcID); it != index.mappingsByMessage.end()) {
            for (const MappingRow& m : it->second) {
                mappings.push_back({id, m.mailbox, m.uid.value_or(0)});
                if (mappings.size() >= kRowsPerInsert)
                    if (Status st = flushMappings(); !st) return st;
            }
        }
        return Status::Ok();
    }

    Status drain(MessageInserts inserts) {
        if (queuedNew > 0) {
            Status st = inserts == MessageInserts::MultiRow && queuedNew > 1 ? insertMany() : insertAll();
            if (!st) return st;
        }
        for (Queued& q : queue) {
            if (q.fresh) {
                const bool* f = q.fresh->flags;
                if (Status st = flags.add(*tx, target, q.id, f[0], f[1], f[2], f[3], f[4], f[5]); !st)
                    return st.error().wrap(srcText(q.srcID));
                if (q.idOut) *q.idOut = q.id;
            }
            if (Status st = addLinksAndMappings(q.srcID, q.id); !st) return st;
        }
        queue.clear();
        queuedNew = queuedBytes = 0;
        return Status::Ok();
    }

    Status insertAll() {
        for (Queued& q : queue)
            if (q.fresh)
                if (Status st = insertOne(q); !st) return st;
        return Status::Ok();
    }

    // Flags first: their rows name messages of this batch, as the links and mappings do.
    Status flushRows() {
        for (batchrows::PendingRows* rows : {&flags, &links})
            if (Status st = rows->flush(*tx); !st) return st;
        return flushMappings();
    }

    void clear() {
        queue.clear();
        queuedNew = queuedBytes = 0;
        for (batchrows::PendingRows* rows : {&flags, &links}) rows->clear();
        mappings.clear();
    }
};

TxBatch::TxBatch(sql::Pool& store, std::string_view target, const ArchiveIndex& index,
                 std::optional<MessageInserts> forced)
    : s_(std::make_unique<State>(store, target, index, forced)) {}

TxBatch::~TxBatch() { close(); }

Status TxBatch::begin() {
    auto t = s_->store.begin();
    if (!t) return t.error();
    s_->tx.emplace(std::move(*t));
    handled = 0;
    // Asked per batch: each may run on another connection of the pool, with its own session.
    if (s_->store.dialect() == sql::Dialect::SQLite) inserts_ = MessageInserts::OneRow;
    else inserts_ = s_->forced ? *s_->forced : askServer(*s_->tx);
    return Status::Ok();
}

Status TxBatch::addExisting(int64_t srcID, int64_t id) {
    s_->queue.push_back({srcID, id, std::nullopt, nullptr});
    // Behind queued new messages it waits, so every table keeps the archive order.
    if (s_->queuedNew == 0) return s_->drain(inserts_);
    return Status::Ok();
}

Status TxBatch::addNew(ArchiveMessage m, int64_t* idOut) {
    const size_t bytes = textBytes(m);
    if (s_->queuedNew > 0 && s_->queuedBytes + bytes > kBytesPerInsert)
        if (Status st = s_->drain(inserts_); !st) return st;
    const int64_t srcID = m.id;
    s_->queue.push_back({srcID, 0, std::move(m), idOut});
    ++s_->queuedNew;
    s_->queuedBytes += bytes;
    if (inserts_ == MessageInserts::OneRow || s_->queuedNew >= kMessagesPerInsert) return s_->drain(inserts_);
    return Status::Ok();
}

Status TxBatch::insertQueued() { return s_->drain(inserts_); }

Status TxBatch::commit() {
    Status st = s_->drain(inserts_);
    if (st) st = s_->flushRows();
    if (!st) {
        close();
        return st;
    }
    st = s_->tx->commit();
    s_->tx.reset();
    return st;
}

void TxBatch::close() {
    s_->clear();
    if (s_->tx) (void)s_->tx->rollback();
    s_->tx.reset();
}

}  // namespace qv::admin::archive
