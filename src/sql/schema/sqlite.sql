-- Quorvane store schema, SQLite dialect.
-- Applied at every start, one statement at a time; every statement is idempotent.
-- Times are UTC text in the form YYYY-MM-DDTHH:MM:SSZ so that text order is time order.
-- Columns added after the first stores existed stand in the table statements below and
-- in sqlite_missing_columns.txt, which adds them to older store files.
-- Layout the statement splitter relies on: comments are whole lines, a statement ends with
-- a semicolon at the end of its last line and nowhere else, quotes balance on every line.

CREATE TABLE IF NOT EXISTS users (
    email TEXT PRIMARY KEY,
    display_name TEXT,
    encrypted_password TEXT,
    is_admin INTEGER DEFAULT 0,
    last_sync_uid INTEGER DEFAULT 0,
    backfill_complete INTEGER DEFAULT 0,
    pwd_epoch INTEGER NOT NULL DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);

CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    message_id TEXT,
    thread_id TEXT,
    in_reply_to TEXT,
    subject TEXT,
    from_address TEXT,
    from_name TEXT,
    to_address TEXT,
    cc_address TEXT,
    bcc_address TEXT,
    reply_to TEXT,
    date DATETIME,
    size INTEGER DEFAULT 0,
    has_attachments INTEGER DEFAULT 0,
    body_text TEXT,
    body_html TEXT,
    raw_headers TEXT DEFAULT NULL,
    body_fetched INTEGER DEFAULT 0,
    internal_date DATETIME,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_msg_email_thread ON messages(email, thread_id);
CREATE INDEX IF NOT EXISTS idx_msg_email_from ON messages(email, from_address);
CREATE INDEX IF NOT EXISTS idx_msg_message_id ON messages(message_id);
CREATE INDEX IF NOT EXISTS idx_msg_email_internal_date ON messages(email, internal_date);
CREATE INDEX IF NOT EXISTS idx_msg_email_date_id ON messages(email, date, id);
-- Lists read messages without an internal date in date order from this one, not by walking the account.
CREATE INDEX IF NOT EXISTS idx_msg_email_undated ON messages(email, internal_date, date);

CREATE TABLE IF NOT EXISTS labels (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    slug TEXT NOT NULL,
    color TEXT DEFAULT '#03a9f4',
    is_system INTEGER DEFAULT 0,
    is_hidden INTEGER DEFAULT 0,
    sort_order INTEGER DEFAULT 0,
    parent_id INTEGER DEFAULT NULL,
    UNIQUE (email, slug),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE,
    FOREIGN KEY (parent_id) REFERENCES labels(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_label_email ON labels(email);
CREATE INDEX IF NOT EXISTS idx_label_parent ON labels(parent_id);

CREATE TABLE IF NOT EXISTS message_labels (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    message_id INTEGER NOT NULL,
    label_id INTEGER NOT NULL,
    UNIQUE (email, message_id, label_id),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (label_id) REFERENCES labels(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_ml_email_label_msg ON message_labels(email, label_id, message_id);
-- The message_id indexes below serve the delete cascade from messages (purges, emptying the trash).
CREATE INDEX IF NOT EXISTS idx_ml_message ON message_labels(message_id);
CREATE INDEX IF NOT EXISTS idx_ml_label ON message_labels(label_id);

CREATE TABLE IF NOT EXISTS message_mailboxes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    message_id INTEGER NOT NULL,
    mailbox TEXT NOT NULL,
    uid INTEGER,
    is_current INTEGER DEFAULT 1,
    server_seen INTEGER DEFAULT NULL,
    server_flagged INTEGER DEFAULT NULL,
    inbox_exempt INTEGER NOT NULL DEFAULT 0,
    UNIQUE (email, message_id, mailbox),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_mm_email_mailbox ON message_mailboxes(email, mailbox);
CREATE INDEX IF NOT EXISTS idx_mm_current ON message_mailboxes(email, is_current);
CREATE INDEX IF NOT EXISTS idx_mm_message ON message_mailboxes(message_id);
-- One message at most is current at a mailbox's UID. An older store with such duplicates gets
-- the index from the one-time migration that folds them.
CREATE UNIQUE INDEX IF NOT EXISTS idx_mm_current_uid ON message_mailboxes(email, mailbox, uid) WHERE is_current = 1 AND uid > 0;

CREATE TABLE IF NOT EXISTS message_flags (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    message_id INTEGER NOT NULL,
    is_read INTEGER DEFAULT 0,
    is_starred INTEGER DEFAULT 0,
    is_answered INTEGER DEFAULT 0,
    is_forwarded INTEGER DEFAULT 0,
    is_draft INTEGER DEFAULT 0,
    is_archived INTEGER DEFAULT 0,
    UNIQUE (email, message_id),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_mf_email_archived_msg ON message_flags(email, is_archived, message_id);
CREATE INDEX IF NOT EXISTS idx_mf_email_read_archived_msg ON message_flags(email, is_read, is_archived, message_id);
CREATE INDEX IF NOT EXISTS idx_mf_message ON message_flags(message_id);

CREATE TABLE IF NOT EXISTS spam_scores (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    message_id INTEGER NOT NULL,
    score INTEGER NOT NULL DEFAULT 0,
    is_spam INTEGER DEFAULT 0,
    reasons TEXT,
    in_junk_folder INTEGER DEFAULT 0,
    computed_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (email, message_id),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_ss_email_spam ON spam_scores(email, is_spam);
CREATE INDEX IF NOT EXISTS idx_ss_message ON spam_scores(message_id);

CREATE TABLE IF NOT EXISTS spam_learning (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    message_id INTEGER NOT NULL,
    classification TEXT NOT NULL,
    source TEXT NOT NULL DEFAULT 'user',
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (email, message_id),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_sl_email ON spam_learning(email);
CREATE INDEX IF NOT EXISTS idx_sl_message ON spam_learning(message_id);

CREATE TABLE IF NOT EXISTS spam_dns_cache (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    cache_key TEXT NOT NULL,
    result_json TEXT NOT NULL,
    checked_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (cache_key)
);
CREATE INDEX IF NOT EXISTS idx_checked_at ON spam_dns_cache(checked_at);

CREATE TABLE IF NOT EXISTS attachments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    message_id INTEGER NOT NULL,
    filename TEXT,
    content_type TEXT,
    content_id TEXT,
    size INTEGER DEFAULT 0,
    storage_path TEXT,
    content BLOB DEFAULT NULL,
    content_hash TEXT DEFAULT NULL,
    email TEXT DEFAULT NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (message_id, filename, content_id),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_attachments_dedup ON attachments(email, content_hash);

CREATE TABLE IF NOT EXISTS message_inline_images (
    message_id INTEGER NOT NULL,
    attachment_id INTEGER NOT NULL,
    content_id TEXT NOT NULL,
    PRIMARY KEY (message_id, attachment_id)
);
CREATE INDEX IF NOT EXISTS idx_mii_attachment ON message_inline_images(attachment_id);

CREATE TABLE IF NOT EXISTS filters (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    is_active INTEGER DEFAULT 1,
    conditions TEXT NOT NULL,
    actions TEXT NOT NULL,
    sort_order INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_filter_email ON filters(email);

CREATE TABLE IF NOT EXISTS delegations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    delegator_email TEXT NOT NULL,
    delegate_email TEXT NOT NULL,
    permissions TEXT NOT NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (delegator_email, delegate_email),
    FOREIGN KEY (delegator_email) REFERENCES users(email) ON DELETE CASCADE,
    FOREIGN KEY (delegate_email) REFERENCES users(email) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS sync_state (
    email TEXT NOT NULL,
    mailbox TEXT NOT NULL,
    highest_uid INTEGER DEFAULT 0,
    lowest_unsynced_uid INTEGER DEFAULT NULL,
    uid_validity INTEGER DEFAULT NULL,
    highest_modseq INTEGER DEFAULT 0,
    last_synced_at DATETIME DEFAULT NULL,
    is_idling INTEGER DEFAULT 0,
    PRIMARY KEY (email, mailbox),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS sync_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    level TEXT NOT NULL,
    email TEXT,
    source TEXT,
    mailbox TEXT,
    message TEXT NOT NULL,
    details TEXT
);
CREATE INDEX IF NOT EXISTS idx_sync_logs_email_created ON sync_logs(email, created_at);
CREATE INDEX IF NOT EXISTS idx_sync_logs_level_created ON sync_logs(level, created_at);
CREATE INDEX IF NOT EXISTS idx_sync_logs_source_created ON sync_logs(source, created_at);

CREATE TABLE IF NOT EXISTS user_settings (
    email TEXT PRIMARY KEY,
    dark_mode INTEGER DEFAULT 0,
    signature TEXT DEFAULT NULL,
    calendar_new_tab INTEGER DEFAULT 0,
    contacts_new_tab INTEGER DEFAULT 0,
    notifications_enabled INTEGER DEFAULT NULL,
    chat_sound TEXT DEFAULT NULL,
    chat_upload_types TEXT DEFAULT NULL,
    chat_notify_scope TEXT DEFAULT NULL,
    sort_order TEXT NOT NULL DEFAULT 'desc',
    updated_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL,
    token_hash TEXT NOT NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    expires_at DATETIME NOT NULL,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_session_email ON sessions(email);
CREATE INDEX IF NOT EXISTS idx_session_expires ON sessions(expires_at);

CREATE TABLE IF NOT EXISTS contacts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    contact_email TEXT NOT NULL,
    contact_name TEXT,
    company TEXT,
    phone TEXT,
    notes TEXT,
    is_user INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    contact_email_key TEXT,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_contact_email ON contacts(email);
-- One contact per address and owner, letter case aside: the address's caseless key, written by
-- the store. A row the key would have made a duplicate when the key came in keeps none.
CREATE UNIQUE INDEX IF NOT EXISTS idx_contact_owner_key ON contacts(email, contact_email_key);

CREATE TABLE IF NOT EXISTS contact_labels (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    slug TEXT NOT NULL,
    color TEXT DEFAULT '#6366f1',
    UNIQUE (email, slug),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_cl_email ON contact_labels(email);

CREATE TABLE IF NOT EXISTS contact_label_map (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    contact_id INTEGER NOT NULL,
    label_id INTEGER NOT NULL,
    UNIQUE (contact_id, label_id),
    FOREIGN KEY (contact_id) REFERENCES contacts(id) ON DELETE CASCADE,
    FOREIGN KEY (label_id) REFERENCES contact_labels(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_clm_label ON contact_label_map(label_id);

CREATE TABLE IF NOT EXISTS imap_outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    op TEXT NOT NULL,
    message_ids TEXT NOT NULL,
    bool_val INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'pending',
    retries INTEGER NOT NULL DEFAULT 0,
    error TEXT,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    started_at DATETIME,
    done_at DATETIME,
    claimed_by TEXT DEFAULT NULL,
    lease_until DATETIME DEFAULT NULL
);
CREATE INDEX IF NOT EXISTS idx_status ON imap_outbox(status);
CREATE INDEX IF NOT EXISTS idx_email_status ON imap_outbox(email, status);
CREATE INDEX IF NOT EXISTS idx_done_at ON imap_outbox(done_at);

CREATE TABLE IF NOT EXISTS api_keys (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL DEFAULT 'Default',
    key_hash TEXT NOT NULL,
    key_prefix TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    last_used_at DATETIME DEFAULT NULL,
    is_revoked INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_api_keys_hash ON api_keys(key_hash);
CREATE INDEX IF NOT EXISTS idx_api_keys_email ON api_keys(email);

CREATE TABLE IF NOT EXISTS passkeys (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    credential_id TEXT NOT NULL,
    credential_public_key TEXT NOT NULL,
    credential_counter INTEGER NOT NULL DEFAULT 0,
    credential_device_type TEXT NOT NULL DEFAULT 'singleDevice',
    credential_backed_up INTEGER NOT NULL DEFAULT 0,
    credential_transport TEXT,
    name TEXT,
    aaguid TEXT DEFAULT '',
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (credential_id),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_passkey_email ON passkeys(email);

CREATE TABLE IF NOT EXISTS passkey_challenges (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    challenge TEXT NOT NULL,
    challenge_type TEXT NOT NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);
CREATE INDEX IF NOT EXISTS idx_challenge_email ON passkey_challenges(email);
CREATE INDEX IF NOT EXISTS idx_challenge_created ON passkey_challenges(created_at);

CREATE TABLE IF NOT EXISTS calendars (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    color TEXT NOT NULL DEFAULT '#03a9f4',
    is_default INTEGER DEFAULT 0,
    timezone TEXT DEFAULT 'UTC',
    sort_order INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (email, name),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_cal_email ON calendars(email);

CREATE TABLE IF NOT EXISTS calendar_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    calendar_id INTEGER NOT NULL,
    title TEXT NOT NULL,
    description TEXT,
    location TEXT,
    start_at TEXT NOT NULL,
    end_at TEXT NOT NULL,
    is_all_day INTEGER DEFAULT 0,
    recurrence_rule TEXT,
    created_by TEXT NOT NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    long_span INTEGER GENERATED ALWAYS AS (COALESCE(CAST(strftime('%s', end_at) AS INTEGER) - CAST(strftime('%s', start_at) AS INTEGER) > 86400, 1)) VIRTUAL,
    status TEXT NOT NULL DEFAULT '',
    FOREIGN KEY (calendar_id) REFERENCES calendars(id) ON DELETE CASCADE,
    FOREIGN KEY (created_by) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_ce_calendar_start ON calendar_events(calendar_id, start_at);
CREATE INDEX IF NOT EXISTS idx_ce_calendar_end ON calendar_events(calendar_id, end_at);
CREATE INDEX IF NOT EXISTS idx_ce_calendar_end_start ON calendar_events(calendar_id, end_at, start_at);
-- Events longer than a day (or with a time it cannot read) apart: today's count bounds the others'
-- start to the day before now. VIRTUAL because an older store gains the column by ALTER, which
-- cannot add a STORED one; the indexes hold its value.
CREATE INDEX IF NOT EXISTS idx_ce_calendar_span_start ON calendar_events(calendar_id, long_span, start_at, end_at);
CREATE INDEX IF NOT EXISTS idx_ce_calendar_span_end ON calendar_events(calendar_id, long_span, end_at, start_at);
CREATE INDEX IF NOT EXISTS idx_ce_created_by ON calendar_events(created_by);

CREATE TABLE IF NOT EXISTS calendar_event_attendees (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id INTEGER NOT NULL,
    email TEXT NOT NULL,
    name TEXT,
    status TEXT DEFAULT 'pending',
    UNIQUE (event_id, email),
    FOREIGN KEY (event_id) REFERENCES calendar_events(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_cea_email ON calendar_event_attendees(email);

CREATE TABLE IF NOT EXISTS calendar_shares (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    calendar_id INTEGER NOT NULL,
    shared_with_email TEXT NOT NULL,
    can_create INTEGER DEFAULT 0,
    can_read INTEGER DEFAULT 1,
    can_update INTEGER DEFAULT 0,
    can_delete INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (calendar_id, shared_with_email),
    FOREIGN KEY (calendar_id) REFERENCES calendars(id) ON DELETE CASCADE,
    FOREIGN KEY (shared_with_email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_cs_shared_with ON calendar_shares(shared_with_email);

CREATE TABLE IF NOT EXISTS calendar_reminders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id INTEGER NOT NULL,
    email TEXT NOT NULL,
    minutes_before INTEGER NOT NULL DEFAULT 15,
    triggered INTEGER DEFAULT 0,
    FOREIGN KEY (event_id) REFERENCES calendar_events(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_cr_event ON calendar_reminders(event_id);
CREATE INDEX IF NOT EXISTS idx_cr_email_triggered ON calendar_reminders(email, triggered);

CREATE TABLE IF NOT EXISTS calendar_display_settings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    calendar_id INTEGER NOT NULL,
    user_email TEXT NOT NULL,
    color_override TEXT DEFAULT NULL,
    is_enabled INTEGER DEFAULT 1,
    sort_order INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (calendar_id, user_email),
    FOREIGN KEY (calendar_id) REFERENCES calendars(id) ON DELETE CASCADE,
    FOREIGN KEY (user_email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_cds_calendar ON calendar_display_settings(calendar_id);
CREATE INDEX IF NOT EXISTS idx_cds_user ON calendar_display_settings(user_email);

CREATE TABLE IF NOT EXISTS saved_searches (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    query TEXT NOT NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_saved_searches_email ON saved_searches(email);

-- created_at keeps the space-separated datetime() form; the time normaliser leaves it alone.
CREATE TABLE IF NOT EXISTS note_folders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    parent_id INTEGER NULL REFERENCES note_folders(id) ON DELETE CASCADE,
    created_at TEXT DEFAULT (datetime('now')),
    UNIQUE (email, name),
    UNIQUE (email, parent_id, name),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS notes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    body TEXT,
    pinned INTEGER DEFAULT 0,
    kind TEXT NOT NULL DEFAULT 'note',
    folder_id INTEGER NULL REFERENCES note_folders(id) ON DELETE SET NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_notes_email_updated ON notes(email, updated_at);

CREATE TABLE IF NOT EXISTS note_labels (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    slug TEXT NOT NULL,
    color TEXT DEFAULT '#6366f1',
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (email, slug),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS note_label_map (
    note_id INTEGER NOT NULL,
    label_id INTEGER NOT NULL,
    PRIMARY KEY (note_id, label_id),
    FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE,
    FOREIGN KEY (label_id) REFERENCES note_labels(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_nlm_label ON note_label_map(label_id);

CREATE TABLE IF NOT EXISTS note_versions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    note_id INTEGER NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    body TEXT,
    session TEXT NOT NULL DEFAULT '',
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_nversion_note ON note_versions(note_id, id);

CREATE TABLE IF NOT EXISTS note_shares (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    note_id INTEGER NOT NULL,
    shared_with TEXT NOT NULL,
    can_edit INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (note_id, shared_with),
    FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_nshare_target ON note_shares(shared_with);

CREATE TABLE IF NOT EXISTS app_meta (
    k TEXT PRIMARY KEY,
    v TEXT,
    updated_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);

CREATE TABLE IF NOT EXISTS note_images (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    filename TEXT,
    content_type TEXT,
    size INTEGER DEFAULT 0,
    content BLOB NOT NULL,
    content_hash TEXT,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_note_img_dedup ON note_images(email, content_hash);

-- The pasted images a note's readers may load: each put into the note by its own owner.
CREATE TABLE IF NOT EXISTS note_image_links (
    note_id INTEGER NOT NULL,
    image_id INTEGER NOT NULL,
    PRIMARY KEY (note_id, image_id),
    FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE,
    FOREIGN KEY (image_id) REFERENCES note_images(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_nil_image ON note_image_links(image_id);

CREATE TABLE IF NOT EXISTS backups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    type TEXT NOT NULL DEFAULT 'full',
    status TEXT NOT NULL DEFAULT 'pending',
    parent_backup_id INTEGER DEFAULT NULL,
    message_count INTEGER DEFAULT 0,
    file_path TEXT,
    file_size INTEGER DEFAULT 0,
    sha256 TEXT,
    from_date DATETIME,
    to_date DATETIME,
    error TEXT,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    completed_at DATETIME,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_backup_email ON backups(email);
CREATE INDEX IF NOT EXISTS idx_backup_status ON backups(status);
CREATE INDEX IF NOT EXISTS idx_backup_parent ON backups(parent_backup_id);

CREATE TABLE IF NOT EXISTS downloads (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    token TEXT NOT NULL,
    backup_id INTEGER NOT NULL,
    email TEXT NOT NULL,
    expires_at DATETIME NOT NULL,
    downloaded INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (token),
    FOREIGN KEY (backup_id) REFERENCES backups(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_download_email ON downloads(email);

CREATE TABLE IF NOT EXISTS scheduled_emails (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    to_recipients TEXT NOT NULL,
    cc_recipients TEXT NOT NULL DEFAULT ('[]'),
    bcc_recipients TEXT NOT NULL DEFAULT ('[]'),
    subject TEXT NOT NULL,
    body_text TEXT,
    body_html TEXT,
    attachments_json TEXT DEFAULT NULL,
    scheduled_at DATETIME NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    error TEXT,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    sent_at DATETIME,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_sched_email_status ON scheduled_emails(email, status);
CREATE INDEX IF NOT EXISTS idx_sched_status_at ON scheduled_emails(status, scheduled_at);
CREATE INDEX IF NOT EXISTS idx_sched_sent_at ON scheduled_emails(sent_at);

-- Names of the one-time migrations that have completed.
CREATE TABLE IF NOT EXISTS schema_migrations (
    name TEXT PRIMARY KEY,
    applied_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);

CREATE TABLE IF NOT EXISTS sse_relay (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    event_type TEXT NOT NULL,
    payload TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);
CREATE INDEX IF NOT EXISTS idx_sse_relay_created ON sse_relay(created_at);
CREATE INDEX IF NOT EXISTS idx_sse_relay_email ON sse_relay(email);

CREATE TABLE IF NOT EXISTS cluster_nodes (
    node_id TEXT PRIMARY KEY,
    role TEXT NOT NULL,
    shard_index INTEGER NOT NULL DEFAULT 0,
    shard_count INTEGER NOT NULL DEFAULT 1,
    hostname TEXT NOT NULL DEFAULT '',
    version TEXT NOT NULL DEFAULT '',
    started_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    last_seen DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);

-- Which node runs each account's new-mail loop (see the MariaDB text).
CREATE TABLE IF NOT EXISTS mail_loop_holders (
    email TEXT PRIMARY KEY,
    node_id TEXT NOT NULL,
    taken_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);

CREATE TABLE IF NOT EXISTS message_invites (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    message_id INTEGER NOT NULL,
    method TEXT NOT NULL DEFAULT '',
    uid TEXT NOT NULL DEFAULT '',
    sequence INTEGER NOT NULL DEFAULT 0,
    recurrence_id TEXT NOT NULL DEFAULT '',
    summary TEXT NOT NULL DEFAULT '',
    location TEXT NOT NULL DEFAULT '',
    description TEXT,
    organizer_email TEXT NOT NULL DEFAULT '',
    organizer_name TEXT NOT NULL DEFAULT '',
    attendees TEXT,
    start_at DATETIME,
    end_at DATETIME,
    is_all_day INTEGER NOT NULL DEFAULT 0,
    rrule TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT '',
    rsvp_status TEXT NOT NULL DEFAULT '',
    replied_at DATETIME,
    updated_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (email, message_id)
);
CREATE INDEX IF NOT EXISTS idx_minv_uid ON message_invites(uid);
CREATE INDEX IF NOT EXISTS idx_minv_message ON message_invites(message_id);
CREATE INDEX IF NOT EXISTS idx_minv_email_rsvp ON message_invites(email, rsvp_status);

CREATE TABLE IF NOT EXISTS org_profile (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    url TEXT NOT NULL,
    public_key TEXT NOT NULL,
    private_key TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);

CREATE TABLE IF NOT EXISTS chat_users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL DEFAULT 'human',
    email TEXT NOT NULL,
    display_name TEXT NOT NULL,
    avatar_path TEXT,
    created_by TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (email)
);

CREATE TABLE IF NOT EXISTS chat_conversations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    name TEXT,
    slug TEXT,
    topic TEXT,
    is_private INTEGER NOT NULL DEFAULT 0,
    created_by TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (slug)
);

CREATE TABLE IF NOT EXISTS chat_participants (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    conversation_id INTEGER NOT NULL,
    email TEXT NOT NULL,
    participant_kind TEXT NOT NULL DEFAULT 'human',
    role TEXT NOT NULL DEFAULT 'member',
    last_read_msg_id INTEGER NOT NULL DEFAULT 0,
    muted INTEGER NOT NULL DEFAULT 0,
    joined_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (conversation_id, email)
);
CREATE INDEX IF NOT EXISTS idx_chat_part_email ON chat_participants(email);
-- Covers the participant lists of many conversations at once, in joining order.
CREATE INDEX IF NOT EXISTS idx_chat_part_list ON chat_participants(conversation_id, id, email, participant_kind, role);

CREATE TABLE IF NOT EXISTS chat_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    conversation_id INTEGER NOT NULL,
    sender_email TEXT NOT NULL,
    sender_kind TEXT NOT NULL DEFAULT 'human',
    body_md TEXT NOT NULL,
    body_html TEXT,
    thread_root_id INTEGER,
    reply_to_id INTEGER,
    fed_origin_url TEXT,
    fed_origin_sender TEXT,
    edited_at DATETIME,
    deleted_at DATETIME,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);
CREATE INDEX IF NOT EXISTS idx_chat_msg_conv ON chat_messages(conversation_id, id);
CREATE INDEX IF NOT EXISTS idx_chat_msg_thread ON chat_messages(thread_root_id, id);
-- Covers the unread rule: the count reads no table rows.
CREATE INDEX IF NOT EXISTS idx_chat_msg_unread ON chat_messages(conversation_id, id, thread_root_id, sender_email);

CREATE TABLE IF NOT EXISTS chat_attachments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    message_id INTEGER NOT NULL DEFAULT 0,
    filename TEXT NOT NULL,
    content_type TEXT NOT NULL,
    size INTEGER NOT NULL DEFAULT 0,
    storage_path TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    width INTEGER,
    height INTEGER,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    uploaded_by TEXT
);
CREATE INDEX IF NOT EXISTS idx_chat_att_msg ON chat_attachments(message_id);
CREATE INDEX IF NOT EXISTS idx_chat_att_hash ON chat_attachments(content_hash);

CREATE TABLE IF NOT EXISTS chat_thread_reads (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    root_id INTEGER NOT NULL,
    email TEXT NOT NULL,
    last_read_msg_id INTEGER NOT NULL DEFAULT 0,
    updated_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (root_id, email)
);

CREATE TABLE IF NOT EXISTS push_devices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    platform TEXT NOT NULL DEFAULT 'ios',
    device_token TEXT NOT NULL,
    device_name TEXT,
    app_version TEXT,
    chat_notify_scope TEXT DEFAULT NULL,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    last_seen_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (device_token)
);

CREATE TABLE IF NOT EXISTS chat_dm_rules (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_a TEXT NOT NULL,
    user_b TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'internal',
    fed_link_id INTEGER,
    status TEXT NOT NULL DEFAULT 'requested',
    requested_by TEXT NOT NULL,
    decided_by TEXT,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    decided_at DATETIME,
    UNIQUE (user_a, user_b, kind)
);

CREATE TABLE IF NOT EXISTS chat_bots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    chat_user_email TEXT NOT NULL,
    name TEXT NOT NULL,
    webhook_url TEXT NOT NULL,
    secret TEXT NOT NULL,
    created_by TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (chat_user_email)
);

CREATE TABLE IF NOT EXISTS chat_bot_subscriptions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    bot_email TEXT NOT NULL,
    conversation_id INTEGER NOT NULL,
    mention_only INTEGER NOT NULL DEFAULT 1,
    UNIQUE (bot_email, conversation_id)
);

CREATE TABLE IF NOT EXISTS federation_links (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    remote_url TEXT NOT NULL,
    remote_name TEXT,
    remote_public_key TEXT,
    direction TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    requested_by TEXT NOT NULL,
    acted_by TEXT,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (remote_url, direction)
);

CREATE TABLE IF NOT EXISTS federation_pair_approvals (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    link_id INTEGER NOT NULL,
    local_user TEXT NOT NULL,
    remote_user TEXT NOT NULL,
    remote_user_url TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    requested_by TEXT NOT NULL,
    acted_by TEXT,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    decided_at DATETIME,
    UNIQUE (link_id, local_user, remote_user)
);

CREATE TABLE IF NOT EXISTS fed_outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    link_id INTEGER NOT NULL,
    payload TEXT NOT NULL,
    signature TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    next_attempt_at DATETIME,
    delivered_at DATETIME,
    last_error TEXT,
    created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);
CREATE INDEX IF NOT EXISTS idx_fed_outbox_pending ON fed_outbox(delivered_at, next_attempt_at);

-- No foreign key here: a session row may outlive or precede its account row.
CREATE TABLE IF NOT EXISTS auth_sessions (
    jti TEXT PRIMARY KEY,
    email TEXT NOT NULL,
    class TEXT NOT NULL DEFAULT 'web',
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    revoked INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_auth_sessions_email ON auth_sessions(email);

-- The files area's entries.
CREATE TABLE IF NOT EXISTS user_files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    ext TEXT NOT NULL DEFAULT '',
    kind TEXT NOT NULL DEFAULT 'file',
    content_type TEXT DEFAULT '',
    size INTEGER NOT NULL DEFAULT 0,
    storage_path TEXT DEFAULT '',
    content_hash TEXT DEFAULT '',
    body TEXT,
    folder_id INTEGER NULL REFERENCES note_folders(id) ON DELETE SET NULL,
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT DEFAULT (datetime('now')),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS file_shares (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_id INTEGER NOT NULL,
    shared_with TEXT NOT NULL,
    can_edit INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (file_id, shared_with),
    FOREIGN KEY (file_id) REFERENCES user_files(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_fshare_target ON file_shares(shared_with);

-- Lease times carry milliseconds: renewals within one second must still order.
CREATE TABLE IF NOT EXISTS doc_leases (
    file_id INTEGER PRIMARY KEY,
    holder TEXT NOT NULL,
    acquired_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    renewed_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
);

CREATE TABLE IF NOT EXISTS sheet_ops (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_id INTEGER NOT NULL,
    seq INTEGER NOT NULL,
    author TEXT NOT NULL,
    command TEXT NOT NULL,
    params TEXT NOT NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (file_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_sheet_ops_file ON sheet_ops(file_id, seq);

-- The log position each saved sheet body already holds.
CREATE TABLE IF NOT EXISTS sheet_snapshots (
    file_id INTEGER PRIMARY KEY,
    seq INTEGER NOT NULL DEFAULT 0
);
