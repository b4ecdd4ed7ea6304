#!/usr/bin/python3
"""Writes a database as the first schema version left it, to test the upgrade path.

    python3 tests/peers/make_v1_db.py PATH [--name N] [--imap-host H] [--port P]
                                           [--email E] [--password W]

The file holds the version-1 layout (mail_accounts with `port`, audit_logs without the
extension columns), the version table with versions 0 and 1, the api_settings row and one
account (id 1, created_at 2024-01-02 03:04:05, updated_at 2024-01-02 03:04:06) plus one
audit row. Missing parent directories are created; an existing file is refused.
"""
import argparse
import os
import sqlite3
import sys

VERSION_TABLE = "goose_db_version"

V1_SCHEMA = """
CREATE TABLE mail_accounts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    imap_host TEXT NOT NULL,
    port INTEGER NOT NULL DEFAULT 993,
    email TEXT NOT NULL UNIQUE,
    app_password TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE api_settings (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    enabled BOOLEAN DEFAULT FALSE,
    auth_token TEXT,
    port INTEGER DEFAULT 8081,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE audit_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    endpoint TEXT NOT NULL,
    method TEXT NOT NULL,
    ip_address TEXT,
    user_agent TEXT,
    request_body TEXT,
    response_status INTEGER,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO api_settings (id, enabled, port) VALUES (1, FALSE, 8081);
CREATE TABLE {table} (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    version_id INTEGER NOT NULL,
    is_applied INTEGER NOT NULL,
    tstamp TIMESTAMP DEFAULT (datetime('now'))
);
INSERT INTO {table} (version_id, is_applied) VALUES (0, 1);
INSERT INTO {table} (version_id, is_applied) VALUES (1, 1);
""".replace("{table}", VERSION_TABLE)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path")
    parser.add_argument("--name", default="Old Account")
    parser.add_argument("--imap-host", default="imap.example.com")
    parser.add_argument("--port", type=int, default=1993)
    parser.add_argument("--email", default="old@example.com")
    parser.add_argument("--password", default="old-secret")
    args = parser.parse_args()

    if os.path.exists(args.path):
        print(f"{args.path} exists already", file=sys.stderr)
        return 1
    parent = os.path.dirname(args.path)
    if parent:
        os.makedirs(parent, exist_ok=True)

    conn = sqlite3.connect(args.path)
    try:
        conn.executescript(V1_SCHEMA)
        conn.execute(
            "INSERT INTO mail_accounts (id, name, imap_host, port, email, app_password, created_at, updated_at)"
            " VALUES (1, ?, ?, ?, ?, ?, '2024-01-02 03:04:05', '2024-01-02 03:04:06')",
            (args.name, args.imap_host, args.port, args.email, args.password),
        )
        conn.execute(
            "INSERT INTO audit_logs (endpoint, method, ip_address, user_agent, request_body, response_status,"
            " created_at) VALUES ('/api/mails', 'GET', '127.0.0.1', 'old-client', '{}', 200, '2024-01-02 03:05:00')"
        )
        conn.commit()
    finally:
        conn.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
