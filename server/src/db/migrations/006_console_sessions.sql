-- +migrate Up
-- +migrate StatementBegin
-- The browsers that opened the console through the link printed at start. Only a keyed digest
-- of each session's cookie is kept (secrets/), never the cookie; times are Unix seconds.
CREATE TABLE IF NOT EXISTS console_sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    digest TEXT NOT NULL UNIQUE,
    user_agent TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    last_used_at INTEGER NOT NULL
);
-- +migrate StatementEnd

-- +migrate Down
-- +migrate StatementBegin
DROP TABLE IF EXISTS console_sessions;
-- +migrate StatementEnd
