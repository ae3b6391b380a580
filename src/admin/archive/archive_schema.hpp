// The archive's tables and indexes, shared by the writer and the tests that read archives.
// Format 2 added `mailboxes` (each IMAP mailbox's UIDVALIDITY when the source last synced it,
// so a reader can tell whether a mapping's UID still names the same message) and
// `attachments` (every stored part of each message, inline images included, with its bytes).
#pragma once

#include <string_view>

namespace qv::admin::archive {

inline constexpr std::string_view kArchiveSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS labels (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    slug TEXT NOT NULL,
    color TEXT,
    is_system INTEGER NOT NULL DEFAULT 0,
    is_hidden INTEGER NOT NULL DEFAULT 0,
    sort_order INTEGER NOT NULL DEFAULT 0,
    UNIQUE(slug)
);
CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY,
    message_id TEXT,
    thread_id TEXT,
    in_reply_to TEXT,
    subject TEXT,
    from_address TEXT,
    from_name TEXT,
    to_address TEXT,
    cc_address TEXT,
    reply_to TEXT,
    date TEXT,
    size INTEGER NOT NULL DEFAULT 0,
    has_attachments INTEGER NOT NULL DEFAULT 0,
    body_text TEXT,
    body_html TEXT,
    internal_date TEXT,
    is_read INTEGER NOT NULL DEFAULT 0,
    is_starred INTEGER NOT NULL DEFAULT 0,
    is_answered INTEGER NOT NULL DEFAULT 0,
    is_forwarded INTEGER NOT NULL DEFAULT 0,
    is_draft INTEGER NOT NULL DEFAULT 0,
    is_archived INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS message_labels (
    message_id INTEGER NOT NULL,
    label_slug TEXT NOT NULL,
    UNIQUE(message_id, label_slug)
);
CREATE TABLE IF NOT EXISTS message_mailboxes (
    message_id INTEGER NOT NULL,
    mailbox TEXT NOT NULL,
    uid INTEGER,
    is_current INTEGER NOT NULL DEFAULT 1,
    UNIQUE(message_id, mailbox)
);
CREATE TABLE IF NOT EXISTS mailboxes (
    name TEXT PRIMARY KEY,
    uid_validity INTEGER
);
CREATE TABLE IF NOT EXISTS attachments (
    message_id INTEGER NOT NULL,
    filename TEXT,
    content_type TEXT,
    content_id TEXT,
    content BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_att_message ON attachments(message_id);
CREATE INDEX IF NOT EXISTS idx_msg_date ON messages(internal_date);
CREATE INDEX IF NOT EXISTS idx_ml_label ON message_labels(label_slug);
CREATE INDEX IF NOT EXISTS idx_mm_mailbox ON message_mailboxes(mailbox);
)sql";

}  // namespace qv::admin::archive
