-- Quorvane store schema, MariaDB/MySQL dialect.
-- Applied at every start and to the target of a live database switch, one statement at a
-- time; every statement is idempotent and a failing one is logged and skipped.
-- Every table names its character set and collation: a table left to the server default
-- may not match users, and its foreign key to users would then fail.
-- schema_migrations is created by the one-time migration runner, not here.
-- Layout the statement splitter relies on: comments are whole lines (one trailing comment
-- stands in message_invites), a statement ends with a semicolon at the end of its last line
-- and nowhere else, quotes balance on every line.

CREATE TABLE IF NOT EXISTS users (
    email VARCHAR(255) PRIMARY KEY,
    display_name VARCHAR(255),
    encrypted_password TEXT,
    is_admin BOOLEAN DEFAULT FALSE,
    last_sync_uid BIGINT DEFAULT 0,
    backfill_complete BOOLEAN DEFAULT FALSE,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
    pwd_epoch BIGINT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Older databases: columns and indexes added since the first release. On a new database
-- the two note_folders statements fail because that table comes later; its own
-- statement then creates it complete.
ALTER TABLE users ADD COLUMN IF NOT EXISTS pwd_epoch BIGINT NOT NULL DEFAULT 0 AFTER backfill_complete;
ALTER TABLE note_folders ADD COLUMN IF NOT EXISTS parent_id BIGINT DEFAULT NULL AFTER name;
ALTER TABLE note_folders ADD INDEX IF NOT EXISTS idx_nfolder_parent (parent_id);

CREATE TABLE IF NOT EXISTS messages (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    message_id VARCHAR(512),
    thread_id VARCHAR(512),
    in_reply_to VARCHAR(512),
    subject TEXT,
    from_address VARCHAR(512),
    from_name VARCHAR(255),
    to_address JSON,
    cc_address JSON,
    bcc_address JSON,
    reply_to VARCHAR(512),
    date TIMESTAMP NULL,
    size BIGINT DEFAULT 0,
    has_attachments BOOLEAN DEFAULT FALSE,
    body_text LONGTEXT,
    body_html LONGTEXT,
    raw_headers LONGTEXT NULL DEFAULT NULL,
    internal_date TIMESTAMP NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    KEY idx_msg_email_thread (email, thread_id),
    KEY idx_msg_email_from (email, from_address(191)),
    KEY idx_msg_message_id (message_id(191)),
    KEY idx_msg_email_internal_date (email, internal_date),
    KEY idx_msg_email_date_id (email, date, id),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Lists read messages without an internal date in date order from this one, not by walking the account.
CREATE INDEX IF NOT EXISTS idx_msg_email_undated ON messages (email, internal_date, date);
CREATE FULLTEXT INDEX IF NOT EXISTS idx_msg_ft_subject ON messages (subject);
CREATE FULLTEXT INDEX IF NOT EXISTS idx_msg_ft_from ON messages (from_address, from_name);
CREATE FULLTEXT INDEX IF NOT EXISTS idx_msg_ft_body ON messages (body_text);

CREATE TABLE IF NOT EXISTS labels (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    name VARCHAR(255) NOT NULL,
    slug VARCHAR(255) NOT NULL,
    color VARCHAR(7) DEFAULT '#03a9f4',
    is_system BOOLEAN DEFAULT FALSE,
    is_hidden BOOLEAN DEFAULT FALSE,
    sort_order INT DEFAULT 0,
    parent_id BIGINT DEFAULT NULL,
    UNIQUE KEY idx_label_email_slug (email, slug),
    KEY idx_label_email (email),
    KEY idx_label_parent (parent_id),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE,
    FOREIGN KEY (parent_id) REFERENCES labels(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS message_labels (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    message_id BIGINT NOT NULL,
    label_id BIGINT NOT NULL,
    UNIQUE KEY idx_ml_email_msg_label (email, message_id, label_id),
    KEY idx_ml_email_label_msg (email, label_id, message_id),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (label_id) REFERENCES labels(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS message_mailboxes (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    message_id BIGINT NOT NULL,
    mailbox VARCHAR(255) NOT NULL,
    uid BIGINT,
    UNIQUE KEY idx_mm_email_msg_mailbox (email, message_id, mailbox),
    KEY idx_mm_email_mailbox (email, mailbox),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS message_flags (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    message_id BIGINT NOT NULL,
    is_read BOOLEAN DEFAULT FALSE,
    is_starred BOOLEAN DEFAULT FALSE,
    is_answered BOOLEAN DEFAULT FALSE,
    is_forwarded BOOLEAN DEFAULT FALSE,
    is_draft BOOLEAN DEFAULT FALSE,
    is_archived BOOLEAN DEFAULT FALSE,
    UNIQUE KEY idx_mf_email_msg (email, message_id),
    KEY idx_mf_email_archived_msg (email, is_archived, message_id),
    KEY idx_mf_email_read_archived_msg (email, is_read, is_archived, message_id),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS spam_scores (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    message_id BIGINT NOT NULL,
    score INT NOT NULL DEFAULT 0,
    is_spam BOOLEAN DEFAULT FALSE,
    reasons JSON,
    in_junk_folder BOOLEAN DEFAULT FALSE,
    computed_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_ss_email_msg (email, message_id),
    KEY idx_ss_email_spam (email, is_spam),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS spam_learning (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    message_id BIGINT NOT NULL,
    classification ENUM('spam', 'ham') NOT NULL,
    source ENUM('user', 'filter', 'heuristic') NOT NULL DEFAULT 'user',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_sl_email_msg (email, message_id),
    KEY idx_sl_email (email),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS spam_dns_cache (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    cache_key VARCHAR(255) NOT NULL,
    result_json JSON NOT NULL,
    checked_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_cache_key (cache_key),
    KEY idx_checked_at (checked_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS attachments (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    message_id BIGINT NOT NULL,
    filename VARCHAR(512),
    content_type VARCHAR(255),
    content_id VARCHAR(255),
    size BIGINT DEFAULT 0,
    storage_path VARCHAR(1024),
    content LONGBLOB NULL DEFAULT NULL,
    content_hash CHAR(64) NULL DEFAULT NULL,
    email VARCHAR(255) NULL DEFAULT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_message_attachment (message_id, filename, content_id),
    KEY idx_attachments_dedup (email, content_hash),
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS message_inline_images (
    message_id BIGINT NOT NULL,
    attachment_id BIGINT NOT NULL,
    content_id VARCHAR(255) NOT NULL,
    PRIMARY KEY (message_id, attachment_id),
    KEY idx_mii_attachment (attachment_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS filters (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    name VARCHAR(255) NOT NULL,
    is_active BOOLEAN DEFAULT TRUE,
    conditions JSON NOT NULL,
    actions JSON NOT NULL,
    sort_order INT DEFAULT 0,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    KEY idx_filter_email (email),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS delegations (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    delegator_email VARCHAR(255) NOT NULL,
    delegate_email VARCHAR(255) NOT NULL,
    permissions JSON NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_delegation (delegator_email, delegate_email),
    FOREIGN KEY (delegator_email) REFERENCES users(email) ON DELETE CASCADE,
    FOREIGN KEY (delegate_email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS sync_state (
    email VARCHAR(255) NOT NULL,
    mailbox VARCHAR(255) NOT NULL,
    highest_uid BIGINT DEFAULT 0,
    lowest_unsynced_uid BIGINT DEFAULT NULL,
    uid_validity BIGINT DEFAULT NULL,
    highest_modseq BIGINT DEFAULT 0,
    last_synced_at TIMESTAMP NULL,
    is_idling BOOLEAN DEFAULT FALSE,
    PRIMARY KEY (email, mailbox),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS sync_logs (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    level VARCHAR(20) NOT NULL,
    email VARCHAR(255) NULL,
    source VARCHAR(100) NULL,
    mailbox VARCHAR(255) NULL,
    message TEXT NOT NULL,
    details LONGTEXT NULL,
    KEY idx_sync_logs_email_created (email, created_at),
    KEY idx_sync_logs_level_created (level, created_at),
    KEY idx_sync_logs_source_created (source, created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS user_settings (
    email VARCHAR(255) PRIMARY KEY,
    dark_mode BOOLEAN DEFAULT FALSE,
    signature LONGTEXT DEFAULT NULL,
    calendar_new_tab BOOLEAN DEFAULT FALSE,
    contacts_new_tab BOOLEAN DEFAULT FALSE,
    notifications_enabled BOOLEAN DEFAULT NULL,
    chat_sound VARCHAR(16) DEFAULT NULL,
    chat_upload_types TEXT DEFAULT NULL,
    chat_notify_scope VARCHAR(8) DEFAULT NULL,
    sort_order VARCHAR(8) NOT NULL DEFAULT 'desc',
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- On a new database the push_devices statement below fails: that table comes later and
-- its own statement creates it complete.
ALTER TABLE user_settings ADD COLUMN IF NOT EXISTS sort_order VARCHAR(8) NOT NULL DEFAULT 'desc' AFTER contacts_new_tab;
ALTER TABLE user_settings ADD COLUMN IF NOT EXISTS notifications_enabled BOOLEAN DEFAULT NULL AFTER contacts_new_tab;
ALTER TABLE user_settings ADD COLUMN IF NOT EXISTS chat_sound VARCHAR(16) DEFAULT NULL AFTER notifications_enabled;
ALTER TABLE user_settings ADD COLUMN IF NOT EXISTS chat_upload_types TEXT DEFAULT NULL AFTER chat_sound;
ALTER TABLE user_settings ADD COLUMN IF NOT EXISTS chat_notify_scope VARCHAR(8) DEFAULT NULL AFTER chat_sound;
ALTER TABLE push_devices ADD COLUMN IF NOT EXISTS chat_notify_scope VARCHAR(8) DEFAULT NULL AFTER app_version;

CREATE TABLE IF NOT EXISTS sessions (
    id VARCHAR(255) PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    token_hash VARCHAR(255) NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    expires_at TIMESTAMP NOT NULL,
    KEY idx_session_email (email),
    KEY idx_session_expires (expires_at),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- A contact's address, name and company compare as typed but for letter case: accents and
-- trailing spaces count, as on SQLite (NO PAD, accent-sensitive). Calendar names compare
-- exactly, trailing spaces included. One contact per address and owner, letter case aside: the
-- address's caseless key, written by the store, compared byte for byte (VARBINARY pads nothing);
-- a row the key would have made a duplicate when the key came in keeps none. Its width lets the
-- unique index hold the owner beside it.
CREATE TABLE IF NOT EXISTS contacts (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    contact_email VARCHAR(255) COLLATE utf8mb4_uca1400_nopad_as_ci NOT NULL,
    contact_name VARCHAR(255) COLLATE utf8mb4_uca1400_nopad_as_ci,
    company VARCHAR(255) COLLATE utf8mb4_uca1400_nopad_as_ci,
    phone VARCHAR(50),
    notes TEXT,
    is_user BOOLEAN DEFAULT FALSE,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
    contact_email_key VARBINARY(2040) NULL,
    UNIQUE KEY idx_contact_owner_key (email, contact_email_key),
    KEY idx_contact_email (email),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
ALTER TABLE contacts ADD COLUMN IF NOT EXISTS contact_email_key VARBINARY(2040) NULL;
ALTER TABLE contacts ADD UNIQUE INDEX IF NOT EXISTS idx_contact_owner_key (email, contact_email_key);

CREATE TABLE IF NOT EXISTS contact_labels (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    name VARCHAR(255) NOT NULL,
    slug VARCHAR(255) NOT NULL,
    color VARCHAR(7) DEFAULT '#6366f1',
    UNIQUE KEY idx_cl_email_slug (email, slug),
    KEY idx_cl_email (email),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS contact_label_map (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    contact_id BIGINT NOT NULL,
    label_id BIGINT NOT NULL,
    UNIQUE KEY idx_clm_contact_label (contact_id, label_id),
    KEY idx_clm_label (label_id),
    FOREIGN KEY (contact_id) REFERENCES contacts(id) ON DELETE CASCADE,
    FOREIGN KEY (label_id) REFERENCES contact_labels(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS imap_outbox (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    op VARCHAR(32) NOT NULL,
    message_ids JSON NOT NULL,
    bool_val BOOLEAN NOT NULL DEFAULT FALSE,
    status VARCHAR(16) NOT NULL DEFAULT 'pending',
    retries INT NOT NULL DEFAULT 0,
    error TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    started_at TIMESTAMP NULL,
    done_at TIMESTAMP NULL,
    claimed_by VARCHAR(255) NULL DEFAULT NULL,
    lease_until TIMESTAMP NULL DEFAULT NULL,
    KEY idx_status (status),
    KEY idx_email_status (email, status),
    KEY idx_done_at (done_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
-- The node that claimed a running job and until when its claim holds unless renewed.
ALTER TABLE imap_outbox ADD COLUMN IF NOT EXISTS claimed_by VARCHAR(255) NULL DEFAULT NULL AFTER done_at;
ALTER TABLE imap_outbox ADD COLUMN IF NOT EXISTS lease_until TIMESTAMP NULL DEFAULT NULL AFTER claimed_by;

CREATE TABLE IF NOT EXISTS api_keys (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    name VARCHAR(255) NOT NULL DEFAULT 'Default',
    key_hash CHAR(64) NOT NULL,
    key_prefix VARCHAR(12) NOT NULL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_used_at DATETIME NULL DEFAULT NULL,
    is_revoked TINYINT(1) NOT NULL DEFAULT 0,
    KEY idx_api_keys_hash (key_hash),
    KEY idx_api_keys_email (email)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS passkeys (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    credential_id VARCHAR(255) NOT NULL,
    credential_public_key TEXT NOT NULL,
    credential_counter INT NOT NULL DEFAULT 0,
    credential_device_type VARCHAR(64) NOT NULL DEFAULT 'singleDevice',
    credential_backed_up BOOLEAN NOT NULL DEFAULT FALSE,
    credential_transport VARCHAR(255),
    name VARCHAR(255),
    aaguid VARCHAR(255) DEFAULT '',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_passkey_cred_id (credential_id),
    KEY idx_passkey_email (email),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS passkey_challenges (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    challenge VARCHAR(255) NOT NULL,
    challenge_type ENUM('registration', 'authentication') NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    KEY idx_challenge_email (email),
    KEY idx_challenge_created (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS calendars (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    name VARCHAR(255) COLLATE utf8mb4_nopad_bin NOT NULL,
    color VARCHAR(7) NOT NULL DEFAULT '#03a9f4',
    is_default BOOLEAN DEFAULT FALSE,
    timezone VARCHAR(64) DEFAULT 'UTC',
    sort_order INT DEFAULT 0,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
    UNIQUE KEY idx_cal_email_name (email, name),
    KEY idx_cal_email (email),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS calendar_events (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    calendar_id BIGINT NOT NULL,
    title VARCHAR(512) NOT NULL,
    description LONGTEXT,
    location VARCHAR(512),
    start_at TIMESTAMP NOT NULL,
    end_at TIMESTAMP NOT NULL,
    is_all_day BOOLEAN DEFAULT FALSE,
    recurrence_rule VARCHAR(512),
    created_by VARCHAR(255) NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
    long_span BOOLEAN AS (UNIX_TIMESTAMP(end_at) - UNIX_TIMESTAMP(start_at) > 86400) STORED,
    status VARCHAR(16) NOT NULL DEFAULT '',
    KEY idx_ce_calendar_start (calendar_id, start_at),
    KEY idx_ce_calendar_end (calendar_id, end_at),
    KEY idx_ce_created_by (created_by),
    FOREIGN KEY (calendar_id) REFERENCES calendars(id) ON DELETE CASCADE,
    FOREIGN KEY (created_by) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE INDEX IF NOT EXISTS idx_ce_calendar_end_start ON calendar_events (calendar_id, end_at, start_at);
-- Events longer than a day, apart: today's count bounds the others' start to the day before now.
-- UNIX_TIMESTAMP keeps the span independent of the session's time zone.
ALTER TABLE calendar_events ADD COLUMN IF NOT EXISTS long_span BOOLEAN AS (UNIX_TIMESTAMP(end_at) - UNIX_TIMESTAMP(start_at) > 86400) STORED;
CREATE INDEX IF NOT EXISTS idx_ce_calendar_span_start ON calendar_events (calendar_id, long_span, start_at, end_at);
CREATE INDEX IF NOT EXISTS idx_ce_calendar_span_end ON calendar_events (calendar_id, long_span, end_at, start_at);
-- "cancelled" once the organizer of a mirrored invitation cancelled the meeting; else empty.
ALTER TABLE calendar_events ADD COLUMN IF NOT EXISTS status VARCHAR(16) NOT NULL DEFAULT '';

CREATE TABLE IF NOT EXISTS calendar_event_attendees (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    event_id BIGINT NOT NULL,
    email VARCHAR(255) NOT NULL,
    name VARCHAR(255),
    status ENUM('pending', 'accepted', 'declined', 'tentative') DEFAULT 'pending',
    UNIQUE KEY idx_cea_event_email (event_id, email),
    KEY idx_cea_email (email),
    FOREIGN KEY (event_id) REFERENCES calendar_events(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS calendar_shares (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    calendar_id BIGINT NOT NULL,
    shared_with_email VARCHAR(255) NOT NULL,
    can_create BOOLEAN DEFAULT FALSE,
    can_read BOOLEAN DEFAULT TRUE,
    can_update BOOLEAN DEFAULT FALSE,
    can_delete BOOLEAN DEFAULT FALSE,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_cs_calendar_user (calendar_id, shared_with_email),
    KEY idx_cs_shared_with (shared_with_email),
    FOREIGN KEY (calendar_id) REFERENCES calendars(id) ON DELETE CASCADE,
    FOREIGN KEY (shared_with_email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS calendar_reminders (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    event_id BIGINT NOT NULL,
    email VARCHAR(255) NOT NULL,
    minutes_before INT NOT NULL DEFAULT 15,
    triggered BOOLEAN DEFAULT FALSE,
    KEY idx_cr_event (event_id),
    KEY idx_cr_email_triggered (email, triggered),
    FOREIGN KEY (event_id) REFERENCES calendar_events(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS calendar_display_settings (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    calendar_id BIGINT NOT NULL,
    user_email VARCHAR(255) NOT NULL,
    color_override VARCHAR(7) DEFAULT NULL,
    is_enabled BOOLEAN DEFAULT TRUE,
    sort_order INT DEFAULT 0,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
    UNIQUE KEY idx_cds_calendar_user (calendar_id, user_email),
    KEY idx_cds_calendar (calendar_id),
    KEY idx_cds_user (user_email),
    FOREIGN KEY (calendar_id) REFERENCES calendars(id) ON DELETE CASCADE,
    FOREIGN KEY (user_email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS note_folders (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    name VARCHAR(128) COLLATE utf8mb4_bin NOT NULL,
    parent_id BIGINT DEFAULT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_nfolder_email_name (email, name),
    KEY idx_nfolder_parent (parent_id),
    FOREIGN KEY (parent_id) REFERENCES note_folders(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS notes (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    title VARCHAR(512) NOT NULL DEFAULT '',
    body LONGTEXT,
    pinned BOOLEAN DEFAULT FALSE,
    kind VARCHAR(16) NOT NULL DEFAULT 'note',
    folder_id BIGINT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
    KEY idx_notes_email_updated (email, updated_at),
    KEY idx_notes_folder (folder_id),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

ALTER TABLE notes ADD COLUMN IF NOT EXISTS kind VARCHAR(16) NOT NULL DEFAULT 'note';
ALTER TABLE notes ADD COLUMN IF NOT EXISTS folder_id BIGINT NULL;
ALTER TABLE notes ADD INDEX IF NOT EXISTS idx_notes_folder (folder_id);

CREATE TABLE IF NOT EXISTS note_labels (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    name VARCHAR(128) NOT NULL,
    slug VARCHAR(128) NOT NULL,
    color VARCHAR(16) DEFAULT '#6366f1',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_nlabel_email_slug (email, slug),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS note_label_map (
    note_id BIGINT NOT NULL,
    label_id BIGINT NOT NULL,
    PRIMARY KEY (note_id, label_id),
    KEY idx_nlm_label (label_id),
    FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE,
    FOREIGN KEY (label_id) REFERENCES note_labels(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS note_versions (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    note_id BIGINT NOT NULL,
    title VARCHAR(512) NOT NULL DEFAULT '',
    body LONGTEXT,
    session VARCHAR(64) NOT NULL DEFAULT '',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    KEY idx_nversion_note (note_id, id),
    FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS note_shares (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    note_id BIGINT NOT NULL,
    shared_with VARCHAR(255) NOT NULL,
    can_edit BOOLEAN DEFAULT FALSE,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_nshare_note_target (note_id, shared_with),
    KEY idx_nshare_target (shared_with),
    FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS app_meta (
    k VARCHAR(128) PRIMARY KEY,
    v TEXT,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS note_images (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    filename VARCHAR(512),
    content_type VARCHAR(255),
    size BIGINT DEFAULT 0,
    content LONGBLOB NOT NULL,
    content_hash CHAR(64),
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    KEY idx_note_img_dedup (email, content_hash),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- The pasted images a note's readers may load: each put into the note by its own owner.
CREATE TABLE IF NOT EXISTS note_image_links (
    note_id BIGINT NOT NULL,
    image_id BIGINT NOT NULL,
    PRIMARY KEY (note_id, image_id),
    KEY idx_nil_image (image_id),
    FOREIGN KEY (note_id) REFERENCES notes(id) ON DELETE CASCADE,
    FOREIGN KEY (image_id) REFERENCES note_images(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS backups (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    type ENUM('full', 'incremental', 'archive') NOT NULL DEFAULT 'full',
    status ENUM('pending', 'running', 'completed', 'failed') NOT NULL DEFAULT 'pending',
    parent_backup_id BIGINT DEFAULT NULL,
    message_count INT DEFAULT 0,
    file_path VARCHAR(1024),
    file_size BIGINT DEFAULT 0,
    sha256 VARCHAR(64),
    from_date TIMESTAMP NULL,
    to_date TIMESTAMP NULL,
    error TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    completed_at TIMESTAMP NULL,
    KEY idx_backup_email (email),
    KEY idx_backup_status (status),
    KEY idx_backup_parent (parent_backup_id),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS downloads (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    token VARCHAR(64) NOT NULL,
    backup_id BIGINT NOT NULL,
    email VARCHAR(255) NOT NULL,
    expires_at TIMESTAMP NOT NULL,
    downloaded BOOLEAN DEFAULT FALSE,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_download_token (token),
    KEY idx_download_email (email),
    FOREIGN KEY (backup_id) REFERENCES backups(id) ON DELETE CASCADE,
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- More columns and indexes for older databases.
ALTER TABLE messages ADD COLUMN IF NOT EXISTS raw_headers LONGTEXT NULL DEFAULT NULL AFTER body_html;
ALTER TABLE attachments ADD COLUMN IF NOT EXISTS content LONGBLOB NULL DEFAULT NULL AFTER storage_path;
ALTER TABLE attachments ADD COLUMN IF NOT EXISTS content_hash CHAR(64) NULL DEFAULT NULL AFTER content;
ALTER TABLE attachments ADD COLUMN IF NOT EXISTS email VARCHAR(255) NULL DEFAULT NULL AFTER content_hash;
CREATE INDEX IF NOT EXISTS idx_attachments_dedup ON attachments (email, content_hash);
ALTER TABLE message_flags ADD COLUMN IF NOT EXISTS is_archived BOOLEAN DEFAULT FALSE AFTER is_draft;
ALTER TABLE users ADD COLUMN IF NOT EXISTS is_admin BOOLEAN DEFAULT FALSE AFTER encrypted_password;
CREATE INDEX IF NOT EXISTS idx_ml_email_label_msg ON message_labels (email, label_id, message_id);
-- body_fetched, and is_current further down, are declared by their ALTER statements only.
ALTER TABLE messages ADD COLUMN IF NOT EXISTS body_fetched BOOLEAN DEFAULT FALSE AFTER body_html;
CREATE INDEX IF NOT EXISTS idx_mf_email_archived_msg ON message_flags (email, is_archived, message_id);
CREATE INDEX IF NOT EXISTS idx_mf_email_read_archived_msg ON message_flags (email, is_read, is_archived, message_id);
CREATE INDEX IF NOT EXISTS idx_msg_email_date_id ON messages (email, date, id);
ALTER TABLE message_mailboxes ADD COLUMN IF NOT EXISTS is_current BOOLEAN DEFAULT TRUE AFTER uid;
-- The flags last read from the server for this place (NULL: not read yet), and whether archive
-- enforcement leaves the message alone there.
ALTER TABLE message_mailboxes ADD COLUMN IF NOT EXISTS server_seen BOOLEAN NULL DEFAULT NULL AFTER is_current;
ALTER TABLE message_mailboxes ADD COLUMN IF NOT EXISTS server_flagged BOOLEAN NULL DEFAULT NULL AFTER server_seen;
ALTER TABLE message_mailboxes ADD COLUMN IF NOT EXISTS inbox_exempt BOOLEAN NOT NULL DEFAULT FALSE AFTER server_flagged;
CREATE INDEX IF NOT EXISTS idx_mm_current ON message_mailboxes (email, is_current);
-- One message at most is current at a mailbox's UID (NULL, never unique, for the other rows).
-- An older store with such duplicates gets the index from the one-time migration that folds them.
ALTER TABLE message_mailboxes ADD COLUMN IF NOT EXISTS current_uid BIGINT AS (CASE WHEN is_current AND uid > 0 THEN uid END) PERSISTENT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_mm_current_uid ON message_mailboxes (email, mailbox, current_uid);

CREATE TABLE IF NOT EXISTS scheduled_emails (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    to_recipients JSON NOT NULL,
    cc_recipients JSON NOT NULL DEFAULT ('[]'),
    bcc_recipients JSON NOT NULL DEFAULT ('[]'),
    subject TEXT NOT NULL,
    body_text LONGTEXT,
    body_html LONGTEXT,
    attachments_json LONGTEXT NULL DEFAULT NULL,
    scheduled_at TIMESTAMP NOT NULL,
    status ENUM('pending','sending','sent','failed','cancelled') NOT NULL DEFAULT 'pending',
    error TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    sent_at TIMESTAMP NULL,
    KEY idx_sched_email_status (email, status),
    KEY idx_sched_status_at (status, scheduled_at),
    KEY idx_sched_sent_at (sent_at),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

ALTER TABLE scheduled_emails ADD COLUMN IF NOT EXISTS attachments_json LONGTEXT NULL DEFAULT NULL AFTER body_html;

CREATE TABLE IF NOT EXISTS saved_searches (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    name VARCHAR(255) NOT NULL,
    query VARCHAR(1024) NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    KEY idx_saved_searches_email (email),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS sse_relay (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    event_type VARCHAR(64) NOT NULL,
    payload TEXT NOT NULL,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    KEY idx_sse_relay_created (created_at),
    KEY idx_sse_relay_email (email)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS cluster_nodes (
    node_id VARCHAR(64) PRIMARY KEY,
    role VARCHAR(16) NOT NULL,
    shard_index INT NOT NULL DEFAULT 0,
    shard_count INT NOT NULL DEFAULT 1,
    hostname VARCHAR(255) NOT NULL DEFAULT '',
    version VARCHAR(32) NOT NULL DEFAULT '',
    started_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_seen TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    KEY idx_cluster_nodes_last_seen (last_seen)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Which node runs each account's new-mail loop: a node starts a loop only once it holds the
-- account here, and lets go when the loop has ended.
CREATE TABLE IF NOT EXISTS mail_loop_holders (
    email VARCHAR(255) PRIMARY KEY,
    node_id VARCHAR(255) NOT NULL,
    taken_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS message_invites (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    message_id BIGINT NOT NULL,
    method VARCHAR(16) NOT NULL DEFAULT '',
    uid VARCHAR(512) NOT NULL DEFAULT '',
    sequence INT NOT NULL DEFAULT 0,
    recurrence_id VARCHAR(64) NOT NULL DEFAULT '',
    summary VARCHAR(512) NOT NULL DEFAULT '',
    location VARCHAR(512) NOT NULL DEFAULT '',
    description LONGTEXT,
    organizer_email VARCHAR(255) NOT NULL DEFAULT '',
    organizer_name VARCHAR(255) NOT NULL DEFAULT '',
    attendees LONGTEXT,
    start_at TIMESTAMP NULL,
    end_at TIMESTAMP NULL,
    is_all_day BOOLEAN NOT NULL DEFAULT FALSE,
    rrule VARCHAR(512) NOT NULL DEFAULT '',
    status VARCHAR(32) NOT NULL DEFAULT '',
    rsvp_status VARCHAR(16) NOT NULL DEFAULT '', -- ''|accepted|tentative|declined
    replied_at TIMESTAMP NULL,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_minv_email_msg (email, message_id),
    KEY idx_minv_uid (uid(191)),
    KEY idx_minv_message (message_id),
    KEY idx_minv_email_rsvp (email, rsvp_status)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS org_profile (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    name VARCHAR(255) NOT NULL,
    url VARCHAR(512) NOT NULL,
    public_key TEXT NOT NULL,
    private_key TEXT NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS chat_users (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    kind VARCHAR(10) NOT NULL DEFAULT 'human',
    email VARCHAR(255) NOT NULL,
    display_name VARCHAR(255) NOT NULL,
    avatar_path VARCHAR(1024) NULL,
    created_by VARCHAR(255) NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_chat_users_email (email)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS chat_conversations (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    kind VARCHAR(10) NOT NULL,
    name VARCHAR(255) NULL,
    slug VARCHAR(255) NULL,
    topic VARCHAR(512) NULL,
    is_private TINYINT(1) NOT NULL DEFAULT 0,
    created_by VARCHAR(255) NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_chat_conv_slug (slug)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS chat_participants (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    conversation_id BIGINT NOT NULL,
    email VARCHAR(255) NOT NULL,
    participant_kind VARCHAR(10) NOT NULL DEFAULT 'human',
    role VARCHAR(10) NOT NULL DEFAULT 'member',
    last_read_msg_id BIGINT NOT NULL DEFAULT 0,
    muted TINYINT(1) NOT NULL DEFAULT 0,
    joined_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_chat_part_unique (conversation_id, email),
    KEY idx_chat_part_email (email)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
-- Covers the participant lists of many conversations at once, in joining order.
CREATE INDEX IF NOT EXISTS idx_chat_part_list ON chat_participants (conversation_id, id, email, participant_kind, role);

CREATE TABLE IF NOT EXISTS chat_messages (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    conversation_id BIGINT NOT NULL,
    sender_email VARCHAR(255) NOT NULL,
    sender_kind VARCHAR(10) NOT NULL DEFAULT 'human',
    body_md TEXT NOT NULL,
    body_html MEDIUMTEXT NULL,
    thread_root_id BIGINT NULL,
    reply_to_id BIGINT NULL,
    fed_origin_url VARCHAR(512) NULL,
    fed_origin_sender VARCHAR(255) NULL,
    edited_at TIMESTAMP NULL,
    deleted_at TIMESTAMP NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    KEY idx_chat_msg_conv (conversation_id, id),
    KEY idx_chat_msg_thread (thread_root_id, id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
-- Covers the unread rule: the count reads no table rows.
CREATE INDEX IF NOT EXISTS idx_chat_msg_unread ON chat_messages (conversation_id, id, thread_root_id, sender_email);

CREATE TABLE IF NOT EXISTS chat_attachments (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    message_id BIGINT NOT NULL DEFAULT 0,
    filename VARCHAR(512) NOT NULL,
    content_type VARCHAR(255) NOT NULL,
    size BIGINT NOT NULL DEFAULT 0,
    storage_path VARCHAR(1024) NOT NULL,
    content_hash CHAR(64) NOT NULL,
    width INT NULL,
    height INT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    uploaded_by VARCHAR(255) NULL,
    KEY idx_chat_att_msg (message_id),
    KEY idx_chat_att_hash (content_hash)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
ALTER TABLE chat_attachments ADD COLUMN IF NOT EXISTS uploaded_by VARCHAR(255) NULL;

CREATE TABLE IF NOT EXISTS chat_thread_reads (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    root_id BIGINT NOT NULL,
    email VARCHAR(255) NOT NULL,
    last_read_msg_id BIGINT NOT NULL DEFAULT 0,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
    UNIQUE KEY idx_thread_read (root_id, email)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS push_devices (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    platform VARCHAR(10) NOT NULL DEFAULT 'ios',
    device_token VARCHAR(255) NOT NULL,
    device_name VARCHAR(255) NULL,
    app_version VARCHAR(32) NULL,
    chat_notify_scope VARCHAR(8) DEFAULT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    last_seen_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
    UNIQUE KEY idx_push_token (device_token)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS chat_dm_rules (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    user_a VARCHAR(255) NOT NULL,
    user_b VARCHAR(255) NOT NULL,
    kind VARCHAR(10) NOT NULL DEFAULT 'internal',
    fed_link_id BIGINT NULL,
    status VARCHAR(20) NOT NULL DEFAULT 'requested',
    requested_by VARCHAR(255) NOT NULL,
    decided_by VARCHAR(255) NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    decided_at TIMESTAMP NULL,
    UNIQUE KEY idx_dm_pair (user_a, user_b, kind)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS chat_bots (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    chat_user_email VARCHAR(255) NOT NULL,
    name VARCHAR(255) NOT NULL,
    webhook_url VARCHAR(512) NOT NULL,
    secret TEXT NOT NULL,
    created_by VARCHAR(255) NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_chat_bots_user (chat_user_email)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS chat_bot_subscriptions (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    bot_email VARCHAR(255) NOT NULL,
    conversation_id BIGINT NOT NULL,
    mention_only TINYINT(1) NOT NULL DEFAULT 1,
    UNIQUE KEY idx_bot_sub (bot_email, conversation_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS federation_links (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    remote_url VARCHAR(512) NOT NULL,
    remote_name VARCHAR(255) NULL,
    remote_public_key TEXT NULL,
    direction VARCHAR(10) NOT NULL,
    status VARCHAR(20) NOT NULL DEFAULT 'pending',
    requested_by VARCHAR(255) NOT NULL,
    acted_by VARCHAR(255) NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
    UNIQUE KEY idx_fed_link (remote_url, direction)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS federation_pair_approvals (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    link_id BIGINT NOT NULL,
    local_user VARCHAR(255) NOT NULL,
    remote_user VARCHAR(255) NOT NULL,
    remote_user_url VARCHAR(512) NOT NULL,
    status VARCHAR(20) NOT NULL DEFAULT 'pending',
    requested_by VARCHAR(255) NOT NULL,
    acted_by VARCHAR(255) NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    decided_at TIMESTAMP NULL,
    UNIQUE KEY idx_fed_pair (link_id, local_user, remote_user)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS fed_outbox (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    link_id BIGINT NOT NULL,
    payload TEXT NOT NULL,
    signature TEXT NOT NULL,
    attempts INT NOT NULL DEFAULT 0,
    next_attempt_at TIMESTAMP NULL,
    delivered_at TIMESTAMP NULL,
    last_error VARCHAR(512) NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    KEY idx_fed_outbox_pending (delivered_at, next_attempt_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS auth_sessions (
    jti VARCHAR(64) PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    class VARCHAR(16) NOT NULL DEFAULT 'web',
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    revoked TINYINT NOT NULL DEFAULT 0,
    KEY idx_auth_sessions_email (email),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- The files area's entries.
CREATE TABLE IF NOT EXISTS user_files (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    email VARCHAR(255) NOT NULL,
    name VARCHAR(512) NOT NULL,
    ext VARCHAR(32) NOT NULL DEFAULT '',
    kind VARCHAR(16) NOT NULL DEFAULT 'file',
    content_type VARCHAR(255) DEFAULT '',
    size BIGINT NOT NULL DEFAULT 0,
    storage_path VARCHAR(1024) DEFAULT '',
    content_hash CHAR(64) DEFAULT '',
    body LONGTEXT NULL,
    folder_id BIGINT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
    INDEX idx_uf_email (email, updated_at),
    INDEX idx_uf_folder (folder_id),
    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS file_shares (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    file_id BIGINT NOT NULL,
    shared_with VARCHAR(255) NOT NULL,
    can_edit BOOLEAN DEFAULT FALSE,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_fshare_file_target (file_id, shared_with),
    KEY idx_fshare_target (shared_with),
    FOREIGN KEY (file_id) REFERENCES user_files(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS doc_leases (
    file_id BIGINT PRIMARY KEY,
    holder VARCHAR(255) NOT NULL,
    acquired_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    renewed_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS sheet_ops (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    file_id BIGINT NOT NULL,
    seq BIGINT NOT NULL,
    author VARCHAR(255) NOT NULL,
    command VARCHAR(128) NOT NULL,
    params TEXT NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_sheet_ops_file_seq (file_id, seq),
    KEY idx_sheet_ops_file (file_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- The log position each saved sheet body already holds.
CREATE TABLE IF NOT EXISTS sheet_snapshots (
    file_id BIGINT PRIMARY KEY,
    seq BIGINT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
