-- +migrate Up
-- +migrate StatementBegin
-- Rebuilt rather than altered, so that the SMTP columns sit beside the IMAP ones.
CREATE TABLE mail_accounts_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    imap_host TEXT NOT NULL,
    imap_port INTEGER NOT NULL DEFAULT 993,
    smtp_host TEXT NOT NULL DEFAULT '',
    smtp_port INTEGER NOT NULL DEFAULT 587,
    email TEXT NOT NULL UNIQUE,
    app_password TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

INSERT INTO mail_accounts_new (id, name, imap_host, imap_port, smtp_host, smtp_port, email, app_password, created_at, updated_at)
SELECT id, name, imap_host, port, '', 587, email, app_password, created_at, updated_at FROM mail_accounts;

-- Keep the key counter, so ids of deleted accounts are not handed out again.
DELETE FROM sqlite_sequence WHERE name = 'mail_accounts_new';
INSERT INTO sqlite_sequence (name, seq) SELECT 'mail_accounts_new', seq FROM sqlite_sequence WHERE name = 'mail_accounts';

DROP TABLE mail_accounts;
ALTER TABLE mail_accounts_new RENAME TO mail_accounts;

-- The account list shows newest first.
CREATE INDEX IF NOT EXISTS idx_mail_accounts_created_at ON mail_accounts (created_at DESC, id DESC);
-- +migrate StatementEnd

-- +migrate Down
-- +migrate StatementBegin
CREATE TABLE mail_accounts_old (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    imap_host TEXT NOT NULL,
    port INTEGER NOT NULL DEFAULT 993,
    email TEXT NOT NULL UNIQUE,
    app_password TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

INSERT INTO mail_accounts_old (id, name, imap_host, port, email, app_password, created_at, updated_at)
SELECT id, name, imap_host, imap_port, email, app_password, created_at, updated_at FROM mail_accounts;

DELETE FROM sqlite_sequence WHERE name = 'mail_accounts_old';
INSERT INTO sqlite_sequence (name, seq) SELECT 'mail_accounts_old', seq FROM sqlite_sequence WHERE name = 'mail_accounts';

DROP TABLE mail_accounts;
ALTER TABLE mail_accounts_old RENAME TO mail_accounts;
-- +migrate StatementEnd
