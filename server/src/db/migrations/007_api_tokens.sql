-- +migrate Up
-- +migrate StatementBegin
-- Tokens made for one browser extension each, with what they may do. The token itself is never
-- stored: only its keyed digest (secrets/tokens.h) and its last four characters, for the list.
-- scopes: "read,send,modify" in any subset; accounts: "all" or a JSON list of account ids.
CREATE TABLE IF NOT EXISTS api_tokens (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    extension_id TEXT NOT NULL,
    scopes TEXT NOT NULL,
    accounts TEXT NOT NULL DEFAULT 'all',
    digest TEXT NOT NULL UNIQUE,
    last_four TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    expires_at TEXT,
    last_used_at TEXT
);

-- The token that made a public call: its name as it was then (the token may be revoked later),
-- and its id for the usage chart. NULL for the full-access token and for calls without a token.
ALTER TABLE audit_logs ADD COLUMN token_name TEXT NOT NULL DEFAULT '';
ALTER TABLE audit_logs ADD COLUMN token_id INTEGER;

-- The audit page filtered by token, newest first.
CREATE INDEX IF NOT EXISTS idx_audit_logs_token_name
    ON audit_logs (token_name, created_at DESC, id DESC);

-- A deleted account leaves every token's list, in the same statement as its delete.
CREATE TRIGGER IF NOT EXISTS api_tokens_of_deleted_account
AFTER DELETE ON mail_accounts
BEGIN
    UPDATE api_tokens
       SET accounts = (SELECT json_group_array(value) FROM json_each(api_tokens.accounts)
                        WHERE value != OLD.id)
     WHERE accounts != 'all';
END;
-- +migrate StatementEnd

-- +migrate Down
-- +migrate StatementBegin
DROP TRIGGER IF EXISTS api_tokens_of_deleted_account;
DROP INDEX IF EXISTS idx_audit_logs_token_name;
ALTER TABLE audit_logs DROP COLUMN token_id;
ALTER TABLE audit_logs DROP COLUMN token_name;
DROP TABLE IF EXISTS api_tokens;
-- +migrate StatementEnd
