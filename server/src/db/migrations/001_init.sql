-- +migrate Up
-- +migrate StatementBegin
CREATE TABLE IF NOT EXISTS mail_accounts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    imap_host TEXT NOT NULL,
    port INTEGER NOT NULL DEFAULT 993,
    email TEXT NOT NULL UNIQUE,
    app_password TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS api_settings (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    enabled BOOLEAN DEFAULT FALSE,
    auth_token TEXT,
    port INTEGER DEFAULT 8081,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS audit_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    endpoint TEXT NOT NULL,
    method TEXT NOT NULL,
    ip_address TEXT,
    user_agent TEXT,
    request_body TEXT,
    response_status INTEGER,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

-- The audit log page lists newest first.
CREATE INDEX IF NOT EXISTS idx_audit_logs_created_at ON audit_logs (created_at DESC, id DESC);

INSERT INTO api_settings (id, enabled, port) VALUES (1, FALSE, 8081);
-- +migrate StatementEnd

-- +migrate Down
-- +migrate StatementBegin
DROP TABLE IF EXISTS audit_logs;
DROP TABLE IF EXISTS api_settings;
DROP TABLE IF EXISTS mail_accounts;
-- +migrate StatementEnd
