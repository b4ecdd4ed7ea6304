-- +migrate Up
-- +migrate StatementBegin
-- Whether a copy of each sent mail is appended to the account's sent folder; providers that
-- file sent mail themselves are stored with FALSE.
ALTER TABLE mail_accounts ADD COLUMN save_sent BOOLEAN NOT NULL DEFAULT TRUE;
-- +migrate StatementEnd

-- +migrate Down
-- +migrate StatementBegin
ALTER TABLE mail_accounts DROP COLUMN save_sent;
-- +migrate StatementEnd
