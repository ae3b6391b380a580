/*
 * Renders the stored HTML of chat messages anew from their Markdown. Both backfills skip deleted
 * messages, read ids and Markdown into memory first and then write body_html, leaving body_md
 * alone, so they can be run again. The attachment one takes the messages with an attachment marker
 * in a single pass and updates them one by one; the other goes through all undeleted messages in
 * pages, with a transaction for each page.
 */
#include <vector>

#include "sql/migrations.hpp"
#include "sql/pool.hpp"
#include "util/log.hpp"

namespace qv::sql {

namespace {

struct ChatMarkdown {
    int64_t id = 0;
    std::string markdown;
};

// Every row of a (id, body_md) result, the result closed afterwards.
Result<std::vector<ChatMarkdown>> readChatMarkdown(Result<Rows> rows) {
    // Taking the query's Result unopened lets both callers share this error handling.
    if (!rows) return rows.error().wrap("query chat messages");
    std::vector<ChatMarkdown> out;
    while (rows->next()) {
        ChatMarkdown m;
        if (Status st = rows->scan(m.id, m.markdown); !st) return st.error().wrap("scan chat message");
        out.push_back(std::move(m));
    }
    // The loop also stops when reading fails, so the status must be checked before the list counts
    // as complete.
    if (!rows->status()) return rows->status().error().wrap("iterate chat messages");
    return out;
}

}  // namespace

ChatAttachmentLookup chatAttachmentLookup(ChatAttachmentReader read) {
    return [read = std::move(read)](int64_t id) -> std::optional<ChatAttachmentRerenderInfo> {
        auto att = read(id);
        // A failed read and an attachment that does not exist look the same to the renderer: no
        // information.
        if (!att || !att->has_value()) return std::nullopt;
        const ChatAttachmentRecord& a = **att;
        ChatAttachmentRerenderInfo info;
        // A prefix test: "image/png" passes, while a shorter value such as "image" does not.
        info.IsImage = a.ContentType.compare(0, 6, "image/") == 0;
        info.Filename = a.Filename;
        info.Size = a.Size;
        info.Width = a.Width;
        info.Height = a.Height;
        return info;
    };
}

Status BackfillChatAttachmentHTML(Pool& pool, const ChatAttachmentRenderer& render, const ChatAttachmentReader& read) {
    auto messages = readChatMarkdown(pool.query(
        "SELECT m.id, m.body_md FROM chat_messages m WHERE m.deleted_at IS NULL AND m.body_md LIKE '%[attachment:%' "
        "ORDER BY m.id ASC"));
    if (!messages) return messages.error();
    const ChatAttachmentLookup lookup = chatAttachmentLookup(read);
    int64_t updated = 0;
    for (const ChatMarkdown& m : *messages) {
        const std::string html = render(m.markdown, lookup);
        // These updates share no transaction here. After a failure the earlier messages keep their
        // new HTML, and a new run starts from the first one again.
        if (auto r = pool.exec("UPDATE chat_messages SET body_html = ? WHERE id = ?", html, m.id); !r)
            return r.error().wrap("update message " + std::to_string(m.id));
        ++updated;
    }
    if (updated > 0) log::printf("[db] chat attachment HTML backfill: re-rendered {} messages", updated);
    return Status::Ok();
}

Status BackfillChatBodyHTML(Pool& pool, const ChatMarkdownRenderer& render) {
    // Paging goes by id, not by offset: after a page that ends with id 812 the next query asks for
    // ids above 812. The cursor therefore rises with each page, and the loop ends at the first
    // empty one.
    int64_t cursor = 0, total = 0;
    for (;;) {
        auto page = readChatMarkdown(pool.query(
            "SELECT m.id, m.body_md FROM chat_messages m WHERE m.deleted_at IS NULL AND m.id > ? ORDER BY m.id ASC "
            "LIMIT ?",
            cursor, kChatBackfillPage));
        if (!page) return page.error();
        if (page->empty()) break;

        auto tx = pool.begin();
        if (!tx) return tx.error().wrap("begin chunk tx");
        // The statement lives only inside this block: it is gone before the commit.
        Status written = [&]() -> Status {
            auto update = tx->prepare("UPDATE chat_messages SET body_html = ? WHERE id = ?");
            if (!update) return update.error().wrap("prepare update");
            for (const ChatMarkdown& m : *page) {
                if (auto r = update->exec(render(m.markdown), m.id); !r)
                    return r.error().wrap("update message " + std::to_string(m.id));
            }
            return Status::Ok();
        }();
        if (!written) {
            (void)tx->rollback();
            // The caller gets the error of the failed write; the outcome of the rollback is
            // ignored.
            return written;
        }
        if (Status st = tx->commit(); !st) return st.error().wrap("commit chunk");
        // Counted only after the commit. Pages committed earlier stay written if a later one
        // fails.
        total += static_cast<int64_t>(page->size());
        cursor = page->back().id;
    }
    if (total > 0) log::printf("[db] chat body_html backfill: re-rendered {} messages", total);
    return Status::Ok();
}

}  // namespace qv::sql
