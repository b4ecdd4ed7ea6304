-- +migrate Up
-- +migrate StatementBegin
ALTER TABLE audit_logs ADD COLUMN extension_id TEXT;
ALTER TABLE audit_logs ADD COLUMN extension_version TEXT;

-- Databases made before the first script created this index get it here.
CREATE INDEX IF NOT EXISTS idx_audit_logs_created_at ON audit_logs (created_at DESC, id DESC);
-- +migrate StatementEnd

-- +migrate Down
-- +migrate StatementBegin
CREATE TABLE audit_logs_backup (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    endpoint TEXT NOT NULL,
    method TEXT NOT NULL,
    ip_address TEXT,
    user_agent TEXT,
    request_body TEXT,
    response_status INTEGER,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

INSERT INTO audit_logs_backup (id, endpoint, method, ip_address, user_agent, request_body, response_status, created_at)
SELECT id, endpoint, method, ip_address, user_agent, request_body, response_status, created_at FROM audit_logs;

-- Keep the key counter, so ids of deleted rows are not handed out again.
DELETE FROM sqlite_sequence WHERE name = 'audit_logs_backup';
INSERT INTO sqlite_sequence (name, seq) SELECT 'audit_logs_backup', seq FROM sqlite_sequence WHERE name = 'audit_logs';

DROP TABLE audit_logs;
ALTER TABLE audit_logs_backup RENAME TO audit_logs;
CREATE INDEX IF NOT EXISTS idx_audit_logs_created_at ON audit_logs (created_at DESC, id DESC);
-- +migrate StatementEnd
