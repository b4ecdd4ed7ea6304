// Start-up of the database: the directory and file, the embedded scripts and the runner's rules.
#include "db/migrations.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "db_fixture.h"

namespace kvt::db::testing {
namespace {

using Rows = std::vector<std::string>;
using std::chrono::milliseconds;

// name|type|notnull|default|pk for each column, in table order.
Rows shape(Database& db, const std::string& table) {
  return rows(
      db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid",
      {table});
}

// Shows each row as "version|applied" in the order it was written, so a repeated version shows up
// as a further row.
Rows versions(Database& db) {
  return rows(db, "SELECT version_id, is_applied FROM goose_db_version ORDER BY id");
}

// Leaves out SQLite's own objects, such as the sequence table and automatic indexes, whose names
// start with "sqlite_".
Rows objects(Database& db) {
  return rows(db,
              "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
}

// The smtp columns stand between imap_port and email, not at the end, so column order is part of
// the check. Defaults appear as written in the schema, hence the quotes in ''.
const Rows kFinalAccounts = {
    "id|INTEGER|0|NULL|1",
    "name|TEXT|1|NULL|0",
    "imap_host|TEXT|1|NULL|0",
    "imap_port|INTEGER|1|993|0",
    "smtp_host|TEXT|1|''|0",
    "smtp_port|INTEGER|1|587|0",
    "email|TEXT|1|NULL|0",
    "app_password|TEXT|1|NULL|0",
    "created_at|DATETIME|0|CURRENT_TIMESTAMP|0",
    "updated_at|DATETIME|0|CURRENT_TIMESTAMP|0",
    "save_sent|BOOLEAN|1|TRUE|0",
};
// Before the SMTP fields came in, the port column was simply "port". The down section of script 3
// has to lead back to exactly this.
const Rows kV1Accounts = {
    "id|INTEGER|0|NULL|1",
    "name|TEXT|1|NULL|0",
    "imap_host|TEXT|1|NULL|0",
    "port|INTEGER|1|993|0",
    "email|TEXT|1|NULL|0",
    "app_password|TEXT|1|NULL|0",
    "created_at|DATETIME|0|CURRENT_TIMESTAMP|0",
    "updated_at|DATETIME|0|CURRENT_TIMESTAMP|0",
};
const Rows kSettings = {
    "id|INTEGER|0|NULL|1",
    "enabled|BOOLEAN|0|FALSE|0",
    "auth_token|TEXT|0|NULL|0",
    "port|INTEGER|0|8081|0",
    "created_at|DATETIME|0|CURRENT_TIMESTAMP|0",
    "updated_at|DATETIME|0|CURRENT_TIMESTAMP|0",
};
const Rows kV1AuditLogs = {
    "id|INTEGER|0|NULL|1",
    "endpoint|TEXT|1|NULL|0",
    "method|TEXT|1|NULL|0",
    "ip_address|TEXT|0|NULL|0",
    "user_agent|TEXT|0|NULL|0",
    "request_body|TEXT|0|NULL|0",
    "response_status|INTEGER|0|NULL|0",
    "created_at|DATETIME|0|CURRENT_TIMESTAMP|0",
};
// The new columns are appended to the first form in the order the scripts add them: two for the
// extension, then two for the token. The test of the down sections relies on the token columns
// being last.
Rows finalAuditLogs() {
  Rows r = kV1AuditLogs;
  r.push_back("extension_id|TEXT|0|NULL|0");
  r.push_back("extension_version|TEXT|0|NULL|0");
  r.push_back("token_name|TEXT|1|''|0");
  r.push_back("token_id|INTEGER|0|NULL|0");
  return r;
}

// Compares tables, recorded versions and object names with what the seven scripts must leave. New
// databases and upgraded ones go through the same check, so both ways have to meet in one schema.
// A new script needs its changes added here.
void expectFinalSchema(Database& db) {
  EXPECT_EQ(shape(db, "mail_accounts"), kFinalAccounts);
  EXPECT_EQ(shape(db, "api_settings"), kSettings);
  EXPECT_EQ(shape(db, "audit_logs"), finalAuditLogs());
  EXPECT_EQ(shape(db, "goose_db_version"),
            (Rows{"id|INTEGER|0|NULL|1", "version_id|INTEGER|1|NULL|0",
                  "is_applied|INTEGER|1|NULL|0", "tstamp|TIMESTAMP|0|datetime('now')|0"}));
  // Version 0 is the row that marks the start of the version table; the scripts follow as 1 to 7.
  EXPECT_EQ(versions(db), (Rows{"0|1", "1|1", "2|1", "3|1", "4|1", "5|1", "6|1", "7|1"}));
  EXPECT_EQ(objects(db),
            (Rows{"table|api_settings", "table|api_tokens", "trigger|api_tokens_of_deleted_account",
                  "table|audit_logs", "table|console_sessions", "table|goose_db_version",
                  "index|idx_audit_logs_created_at", "index|idx_audit_logs_token_name",
                  "index|idx_mail_accounts_created_at", "table|mail_accounts",
                  "table|oauth_providers", "table|oauth_tokens",
                  "trigger|oauth_tokens_of_deleted_account"}));
}

// The listings read newest first through the indexes, without sorting.
void expectListingsUseIndexes(Database& db) {
  // An index on created_at ends each entry with the row id, so reading it backwards also serves
  // "id DESC" as the tie-breaker.
  for (const std::string sql : {
           "SELECT id FROM mail_accounts ORDER BY created_at DESC",
           "SELECT id FROM mail_accounts ORDER BY created_at DESC, id DESC",
           "SELECT id FROM audit_logs ORDER BY created_at DESC LIMIT 50 OFFSET 50",
           "SELECT id FROM audit_logs ORDER BY created_at DESC, id DESC LIMIT 50 OFFSET 50",
       }) {
    std::string plan;
    for (const auto& line : rows(db, "EXPLAIN QUERY PLAN " + sql)) plan += line + "\n";
    // SQLite's plan names a temporary B-tree when it has to sort, so its absence shows that the
    // index already delivers the order.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << plan;
  }
}

// Start-up's steps over one database that the test holds, as main holds the program's.
class StartupTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the database is closed while its directory still
  // exists. Close does nothing when the test has already closed it.
  void TearDown() override { EXPECT_FALSE(Close()); }

  // Replaces whatever database the test held before. On failure db_ stays empty, so RunMigrations
  // and database(), which dereference it, may be called only after a success.
  Status Initialize(const std::string& path) {
    (void)Close();
    auto opened = db::Initialize(path);
    if (!opened) return opened.error();
    db_ = std::move(*opened);
    return std::nullopt;
  }
  Status RunMigrations() { return db::RunMigrations(*db_); }
  // The handle is dropped even when closing reports an error, so a second call finds nothing to do
  // and succeeds.
  Status Close() {
    if (!db_) return std::nullopt;
    Status closed = db::Close(*db_);
    db_.reset();
    return closed;
  }
  Database& database() { return *db_; }

  TempDir dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(StartupTest, NewFileGetsPrivateDirectoriesAndTheFullSchema) {
  // Two directory levels are missing, and both must be created with access for the owner alone.
  const std::string path = dir_ / "a/b/kvt.db";
  auto err = Initialize(path);
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(modeOf(dir_ / "a"), 0700u);
  EXPECT_EQ(modeOf(dir_ / "a/b"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);

  err = RunMigrations();
  ASSERT_FALSE(err) << err->Text();
  // Checked again because the migrations have written to the file since.
  EXPECT_EQ(modeOf(path), 0600u);
  expectFinalSchema(database());
  expectListingsUseIndexes(database());

  const Rows settings = rows(database(), "SELECT id, enabled, auth_token, port FROM api_settings");
  // The first migration run leaves one settings row: switched off, without a token, on port 8081.
  EXPECT_EQ(settings, Rows{"1|0|NULL|8081"});
  database().Query("SELECT created_at, updated_at FROM api_settings", {},
                   [](const Row& row) -> Status {
                     EXPECT_FALSE(row.Time(0).IsZero());
                     EXPECT_FALSE(row.Time(1).IsZero());
                     return std::nullopt;
                   });

  // The seed row is the only one the table admits.
  auto second = database().Exec("INSERT INTO api_settings (id) VALUES (2)");
  // The id is constrained to 1, so the table cannot hold a second set of settings.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "CHECK constraint failed: id = 1");
}

TEST_F(StartupTest, DefaultRelativePathIsBelowTheWorkingDirectory) {
  // The working directory belongs to the whole process, so it is remembered here and restored
  // before the first check that could leave the test.
  const std::string previous = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  auto err = Initialize("./db/kvt.db");
  EXPECT_EQ(::chdir(previous.c_str()), 0);
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(modeOf(dir_ / "db"), 0700u);
  EXPECT_EQ(modeOf(dir_ / "db/kvt.db"), 0600u);
}

TEST_F(StartupTest, LaterStartsChangeNothing) {
  const std::string path = dir_ / "kvt.db";
  ASSERT_FALSE(Initialize(path));
  ASSERT_FALSE(RunMigrations());
  ASSERT_FALSE(Close());

  // Collects version rows with their timestamps, the SQL text of the schema objects and the
  // settings. A script that ran again, or a row that was rewritten with a new time, would change
  // the result.
  auto snapshot = [&] {
    Rows all = rows(database(),
                    "SELECT id, version_id, is_applied, tstamp FROM goose_db_version ORDER BY id");
    for (const auto& r :
         rows(database(), "SELECT type, name, sql FROM sqlite_master ORDER BY name"))
      all.push_back(r);
    for (const auto& r : rows(database(), "SELECT * FROM api_settings")) all.push_back(r);
    return all;
  };
  ASSERT_FALSE(Initialize(path));
  // Taken after reopening, so the two runs that follow are compared with a database that was
  // already complete.
  const Rows before = snapshot();
  ASSERT_FALSE(RunMigrations());
  ASSERT_FALSE(RunMigrations());
  EXPECT_EQ(snapshot(), before);
  // Eight rows: version 0 and one for each of the seven scripts.
  EXPECT_EQ(versions(database()).size(), 8u);
}

// The directory holds the mail passwords: at start-up, an existing directory or file that others
// may use is narrowed to the owner, and one log line says what changed.
TEST_F(StartupTest, ExistingDirectoryAndFileAreNarrowedToTheOwner) {
  // One starting state and the state expected after Initialize. A trailing ", " in the logged text
  // requires that the line goes on to name the file as well.
  struct Case {
    const char* name;
    unsigned dir_mode, file_mode;  // before; 0: the file does not exist yet
    unsigned want_dir, want_file;
    const char* logged;  // part of the one log line, "" for no line
  };
  const Case cases[] = {
      {"open folder, new file", 0777, 0, 0700, 0600, "db 0777 -> 0700"},
      {"readable folder and file", 0755, 0644, 0700, 0600, "db 0755 -> 0700, "},
      {"file others may write", 0700, 0666, 0700, 0600, "kvt.db 0666 -> 0600"},
      {"already private", 0700, 0600, 0700, 0600, ""},
      {"group only", 0750, 0640, 0700, 0600, "db 0750 -> 0700, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the start of the array is the case's index, so each case works in its own
    // directory, "case-0", "case-1" and so on.
    const std::string dir = dir_ / (std::string("case-") + std::to_string(&c - cases));
    const std::string db_dir = dir + "/db";
    const std::string path = db_dir + "/kvt.db";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(db_dir.c_str(), 0700), 0);
    if (c.file_mode != 0) {
      // Initialize itself makes the file here, so that the later call meets a real database and
      // not an empty or foreign file.
      ASSERT_FALSE(Initialize(path));
      ASSERT_FALSE(Close());
      ASSERT_EQ(::chmod(path.c_str(), c.file_mode), 0);
    }
    // Set after the preparing Initialize, which would have narrowed the directory again. chmod
    // sets exactly these bits, while the mode given to mkdir is reduced by the umask.
    ASSERT_EQ(::chmod(db_dir.c_str(), c.dir_mode), 0);
    ::testing::internal::CaptureStderr();
    auto err = Initialize(path);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(err) << err->Text();
    ASSERT_FALSE(Close());
    EXPECT_EQ(modeOf(db_dir), c.want_dir);
    EXPECT_EQ(modeOf(path), c.want_file);
    // Nothing was changed, so nothing may be logged.
    if (*c.logged == '\0') {
      EXPECT_EQ(log, "");
    } else {
      // One newline means one line, also where directory and file were both narrowed.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
      EXPECT_NE(log.find("Restricted the database to its owner: "), std::string::npos) << log;
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
  }
}

TEST_F(StartupTest, DatabaseRunsInWriteAheadLogMode) {
  ASSERT_FALSE(Initialize(dir_ / "kvt.db"));
  EXPECT_EQ(rows(database(), "PRAGMA journal_mode"), Rows{"wal"});
  EXPECT_EQ(rows(database(), "PRAGMA synchronous"), Rows{"1"});  // NORMAL
  ASSERT_FALSE(RunMigrations());                                 // writes, so the log file exists
  // SQLite gives the log file the permissions of the database file. A log file that did not exist
  // would read as mode 0 and fail here.
  EXPECT_EQ(modeOf(dir_ / "kvt.db-wal"), 0600u);
}

// Both members are functions because the paths are known only once the case has its own directory.
struct InitFailure {
  const char* label;
  std::function<std::string(const TempDir&)> prepare;  // returns the path to open
  std::function<std::string(const TempDir&)> text;     // the expected error text
};

TEST_F(StartupTest, InitializeFailures) {
  auto writeFile = [](const std::string& path, const std::string& content) {
    std::ofstream(path) << content;
  };
  const InitFailure cases[] = {
      {"directory below a file",
       [&](const TempDir& d) {
         writeFile(d / "file", "x");
         return d / "file/db/kvt.db";
       },
       [](const TempDir& d) {
         // The message names the part of the path that stands in the way, "file", and not the
         // deeper directory that was asked for.
         return "failed to create database directory: mkdir " + (d / "file") + ": not a directory";
       }},
      {"path names a directory",
       [](const TempDir& d) {
         ::mkdir((d / "dir").c_str(), 0700);
         return d / "dir";
       },
       [](const TempDir&) {
         return std::string(
             "failed to ping database: unable to open database file: is a directory");
       }},
      {"file of something else",
       [&](const TempDir& d) {
         // SQLite looks at a file's content only when it first reads from it, so the wrong content
         // shows up in the ping and not on opening.
         writeFile(d / "notes.db", std::string(4096, 'z'));
         return d / "notes.db";
       },
       [](const TempDir&) {
         return std::string("failed to ping database: file is not a database");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Shadows nothing of the fixture: the case gets a fresh directory, which is gone before the
    // next one starts.
    TempDir d;
    auto err = Initialize(c.prepare(d));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), c.text(d));
    // The text is a wrapped error, and the underlying one must stay reachable through Cause.
    ASSERT_NE(err->Cause(), nullptr);
  }
}

// A database that only the first script reached, as the first release left it: no index, an
// account whose successors were deleted (key counter 5), settings changed by the user.
void writeV1ByHand(const std::string& path) {
  // The connection closes when the function returns, so the test can then open the file as
  // start-up would.
  auto db = openOrDie(path);
  // The schema is spelled out here instead of being taken from script 1, so a change to that
  // script cannot alter what old databases looked like. Versions 0 and 1 are recorded as applied,
  // which makes script 2 the next one to run.
  execOrFail(*db, R"sql(
CREATE TABLE mail_accounts (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, imap_host TEXT NOT NULL,
  port INTEGER NOT NULL DEFAULT 993, email TEXT NOT NULL UNIQUE, app_password TEXT NOT NULL,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE api_settings (id INTEGER PRIMARY KEY CHECK (id = 1), enabled BOOLEAN DEFAULT FALSE, auth_token TEXT,
  port INTEGER DEFAULT 8081, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE audit_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, endpoint TEXT NOT NULL, method TEXT NOT NULL,
  ip_address TEXT, user_agent TEXT, request_body TEXT, response_status INTEGER, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE goose_db_version (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER NOT NULL,
  is_applied INTEGER NOT NULL, tstamp TIMESTAMP DEFAULT (datetime('now')));
INSERT INTO goose_db_version (version_id, is_applied) VALUES (0, 1), (1, 1);
INSERT INTO api_settings (id, enabled, auth_token, port, created_at, updated_at)
  VALUES (1, 1, 'tok', 9090, '2024-01-01 00:00:00', '2024-01-03 00:00:00');
INSERT INTO mail_accounts (id, name, imap_host, port, email, app_password, created_at, updated_at) VALUES
  (1, 'One', 'imap.one.test', 143, 'one@example.com', 'pw1', '2024-01-02 03:04:05', '2024-01-02 03:04:06'),
  (2, 'Two', 'imap.two.test', 993, 'two@example.com', 'pw2', '2024-02-02 03:04:05', '2024-06-01 10:00:00.5+02:00'),
  (5, 'Five', 'imap.five.test', 995, 'five@example.com', 'pw5', '2024-03-02 03:04:05', '2024-03-02 03:04:05');
DELETE FROM mail_accounts WHERE id = 5;
INSERT INTO audit_logs (endpoint, method, ip_address, response_status, created_at)
  VALUES ('/api/mails', 'GET', '127.0.0.1', 200, '2024-01-02 03:05:00');
)sql");
}

void writeV1WithHelper(const std::string& path) {
  const std::string cmd = std::string(KVT_PYTHON3) + " " + KVT_MAKE_V1_DB + " '" + path + "'";
  // Both macros hold text for a shell command. The path is put in single quotes, so it must not
  // contain one itself. ASSERT leaves only this function, and the caller has to check for the
  // failure.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A way to write an old database and the rows expected after the upgrade. The values are compared
// as stored text, so times must come through character by character, including a fraction and
// offset.
struct UpgradeCase {
  const char* label;
  void (*write)(const std::string&);
  Rows accounts;  // after the upgrade
  Rows settings;
  Rows audit;
  // In the case by hand, account 5 was inserted and deleted, so the counter stands at 5 and the
  // next id is 6. Copying only the remaining rows 1 and 2 would give 3.
  std::int64_t next_account_id;
};

TEST_F(StartupTest, VersionOneDatabaseIsBroughtToTheFinalSchema) {
  // Old accounts get the defaults of the new columns: "143||587" is the kept IMAP port, an empty
  // SMTP host and SMTP port 587. Old log rows end in "NULL|NULL||NULL", for both extension fields,
  // an empty token name and no token id.
  const UpgradeCase cases[] = {
      {"by hand",
       writeV1ByHand,
       {"1|One|imap.one.test|143||587|one@example.com|pw1|2024-01-02 03:04:05|2024-01-02 03:04:06",
        "2|Two|imap.two.test|993||587|two@example.com|pw2|2024-02-02 03:04:05|2024-06-01 "
        "10:00:00.5+02:00"},
       {"1|1|tok|9090"},
       {"1|/api/mails|GET|127.0.0.1|NULL|NULL|200|2024-01-02 03:05:00|NULL|NULL||NULL"},
       6},
      {"integration helper",
       writeV1WithHelper,
       {"1|Old Account|imap.example.com|1993||587|old@example.com|old-secret|2024-01-02 "
        "03:04:05|2024-01-02 03:04:06"},
       {"1|0|NULL|8081"},
       {"1|/api/mails|GET|127.0.0.1|old-client|{}|200|2024-01-02 03:05:00|NULL|NULL||NULL"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir d;
    const std::string path = d / "db/kvt.db";
    ::mkdir((d / "db").c_str(), 0700);
    c.write(path);
    // A failed ASSERT inside the writer does not stop this test by itself.
    if (::testing::Test::HasFatalFailure()) return;

    ASSERT_FALSE(Initialize(path));
    // Initialize opens the old database without migrating it; the versions move only with
    // RunMigrations.
    EXPECT_EQ(versions(database()), (Rows{"0|1", "1|1"}));
    auto err = RunMigrations();
    ASSERT_FALSE(err) << err->Text();
    expectFinalSchema(database());
    expectListingsUseIndexes(database());

    EXPECT_EQ(rows(database(),
                   "SELECT id, name, imap_host, imap_port, smtp_host, smtp_port, email, "
                   "app_password, created_at, "
                   "updated_at FROM mail_accounts ORDER BY id"),
              c.accounts);
    EXPECT_EQ(rows(database(), "SELECT id, enabled, auth_token, port FROM api_settings"),
              c.settings);
    // Selects all columns, so the order of the added ones counts as well.
    EXPECT_EQ(rows(database(), "SELECT * FROM audit_logs"), c.audit);

    // Ids of deleted accounts stay used up across the rebuild.
    auto inserted = database().Exec(
        "INSERT INTO mail_accounts (name, imap_host, imap_port, smtp_host, smtp_port, email, "
        "app_password) "
        "VALUES ('n', 'h', 993, '', 587, 'new@example.com', 'p')");
    ASSERT_TRUE(inserted) << inserted.error().Text();
    EXPECT_EQ(inserted->last_insert_id, c.next_account_id);
    // db_ belongs to the fixture and outlives d, so it has to be closed before this round's
    // directory is deleted.
    ASSERT_FALSE(Close());
  }
}

// Down sections are never run by the program, but they must undo their script: run them in
// reverse on a migrated database with data in it.
TEST(MigrationScripts, DownSectionsUndoTheirScripts) {
  auto scripts = ParseMigrations(EmbeddedMigrationFiles());
  ASSERT_TRUE(scripts) << scripts.error().Text();
  // The positions are used as script numbers below: index 0 is version 1 and index 6 is version 7.
  // A new script needs its name here and its down section run first.
  ASSERT_EQ(scripts->size(), 7u);
  EXPECT_EQ((*scripts)[0].name, "001_init.sql");
  EXPECT_EQ((*scripts)[1].name, "002_add_extension_fields.sql");
  EXPECT_EQ((*scripts)[2].name, "003_add_smtp_fields.sql");
  EXPECT_EQ((*scripts)[3].name, "004_add_save_sent.sql");
  EXPECT_EQ((*scripts)[4].name, "005_oauth.sql");
  EXPECT_EQ((*scripts)[5].name, "006_console_sessions.sql");
  EXPECT_EQ((*scripts)[6].name, "007_api_tokens.sql");

  TempDir dir;
  auto db = openOrDie(dir / "kvt.db");
  ASSERT_FALSE(ApplyMigrations(*db, *scripts, milliseconds(0)));
  // In both tables the row with id 2 is deleted again, so the key counter stands at 2 while only
  // id 1 is left. That makes it visible when undoing a script loses the counter.
  execOrFail(*db, R"sql(
INSERT INTO mail_accounts (name, imap_host, imap_port, smtp_host, smtp_port, email, app_password)
  VALUES ('a', 'h', 143, 's', 465, 'a@example.com', 'p'), ('b', 'h', 993, '', 587, 'b@example.com', 'p');
DELETE FROM mail_accounts WHERE id = 2;
INSERT INTO audit_logs (endpoint, method, extension_id) VALUES ('/api/mails', 'GET', 'ext'), ('/api/mails', 'GET', 'ext');
DELETE FROM audit_logs WHERE id = 2;
)sql");

  // The newest script goes first, since each down section expects the schema its own script left
  // behind.
  execOrFail(*db, (*scripts)[6].down);
  // The pattern has wildcards on both sides to catch the table, the trigger and any index named
  // after it.
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%api_tokens%' OR "
                      "name = 'idx_audit_logs_token_name'"),
            Rows{"0"});
  Rows withoutTokens = finalAuditLogs();
  // Takes off token_name and token_id, the last two entries.
  withoutTokens.resize(withoutTokens.size() - 2);
  EXPECT_EQ(shape(*db, "audit_logs"), withoutTokens);
  EXPECT_EQ(rows(*db, "SELECT id, endpoint FROM audit_logs"), Rows{"1|/api/mails"});

  execOrFail(*db, (*scripts)[5].down);
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'console_sessions'"), Rows{"0"});

  execOrFail(*db, (*scripts)[4].down);
  // Covers both tables and the trigger, which share the prefix.
  EXPECT_EQ(rows(*db, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'oauth%'"), Rows{"0"});
  EXPECT_EQ(rows(*db, "SELECT id, email FROM mail_accounts"), Rows{"1|a@example.com"});

  execOrFail(*db, (*scripts)[3].down);
  Rows withoutSaveSent = kFinalAccounts;
  // save_sent is the last column in the list.
  withoutSaveSent.pop_back();
  EXPECT_EQ(shape(*db, "mail_accounts"), withoutSaveSent);
  EXPECT_EQ(rows(*db, "SELECT id, email FROM mail_accounts"), Rows{"1|a@example.com"});

  execOrFail(*db, (*scripts)[2].down);
  EXPECT_EQ(shape(*db, "mail_accounts"), kV1Accounts);
  // Port 143 was written as imap_port and must be found under the old name, so the down section
  // has to carry the value over and not fall back to the default 993.
  EXPECT_EQ(rows(*db, "SELECT id, port, email FROM mail_accounts"), Rows{"1|143|a@example.com"});
  // The counter still remembers the deleted account 2, so that id is not handed out again after
  // the script is undone.
  EXPECT_EQ(rows(*db, "SELECT seq FROM sqlite_sequence WHERE name = 'mail_accounts'"), Rows{"2"});

  execOrFail(*db, (*scripts)[1].down);
  EXPECT_EQ(shape(*db, "audit_logs"), kV1AuditLogs);
  EXPECT_EQ(rows(*db, "SELECT id, endpoint FROM audit_logs"), Rows{"1|/api/mails"});
  EXPECT_EQ(rows(*db, "SELECT seq FROM sqlite_sequence WHERE name = 'audit_logs'"), Rows{"2"});

  execOrFail(*db, (*scripts)[0].down);
  // The version table is made by the runner and not by a script, so no down section removes it.
  EXPECT_EQ(objects(*db), Rows{"table|goose_db_version"});
}

struct ParseCase {
  const char* label;
  std::vector<MigrationFile> files;
  std::string error;  // empty: parses
};

TEST(MigrationScripts, ParseRules) {
  // The smallest script that parses: it has an up section only, so a down section is optional.
  const char* good =
      "-- +migrate Up\n-- +migrate StatementBegin\nSELECT 1;\n-- +migrate StatementEnd\n";
  // File names are matched by their ending, so "002_b.sql.orig" is skipped without its content
  // being read as a script. Versions are compared as numbers, which makes "001" and "1" the same
  // one.
  const ParseCase cases[] = {
      {"only .sql files count",
       {{"001_a.sql", good}, {"README.md", "x"}, {"002_b.sql.orig", "x"}},
       ""},
      {"no up section", {{"001_a.sql", "SELECT 1;\n"}}, "001_a.sql: no \"-- +migrate Up\" section"},
      {"no version", {{"init.sql", good}}, "init.sql: no version number before the first \"_\""},
      {"block left open",
       {{"001_a.sql", "-- +migrate Up\n-- +migrate StatementBegin\nSELECT 1;\n"}},
       "001_a.sql: StatementBegin without StatementEnd"},
      {"unknown marker",
       {{"001_a.sql", "-- +migrate Up\n-- +migrate NoTransaction\n"}},
       "001_a.sql: unknown marker \"-- +migrate NoTransaction\""},
      {"same version twice",
       {{"001_a.sql", good}, {"1_b.sql", good}},
       "duplicate version 1: 001_a.sql, 1_b.sql"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = ParseMigrations(c.files);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().Text();
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Text(), c.error);
    }
  }

  // Up and down blocks keep their comment lines and lose the markers; versions sort numerically.
  auto parsed =
      ParseMigrations({{"10_b.sql", good},
                       {"9_a.sql",
                        "-- +migrate Up\n-- +migrate StatementBegin\n-- why\nCREATE TABLE t (x);\n"
                        "-- +migrate StatementEnd\n\n-- +migrate Down\n-- +migrate StatementBegin\n"
                        "DROP TABLE t;\n-- +migrate StatementEnd\n"}});
  ASSERT_TRUE(parsed);
  // Given as 10 before 9, and sorted as text 10 would also stay first; only numeric order puts 9
  // at the front.
  EXPECT_EQ((*parsed)[0].version, 9);
  // The second newline is the blank line between StatementEnd and the Down marker, which still
  // belongs to the up section.
  EXPECT_EQ((*parsed)[0].up, "-- why\nCREATE TABLE t (x);\n\n");
  EXPECT_EQ((*parsed)[0].down, "DROP TABLE t;\n");
  EXPECT_EQ((*parsed)[1].version, 10);
}

// Builds a script in memory without a down section. The name is "00" plus the version, so 2
// becomes "002_s.sql", the form the expected error texts use.
Migration script(std::int64_t version, const std::string& up) {
  return Migration{version, "00" + std::to_string(version) + "_s.sql", up, ""};
}

// Holds a plain open database on which nothing has been migrated, so each test supplies its own
// scripts. db_ is opened inside dir_ and therefore has to be declared after it.
class RunnerTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::unique_ptr<Database> db_ = openOrDie(dir_ / "kvt.db");
};

TEST_F(RunnerTest, FailedScriptIsRolledBackAndALaterRunResumes) {
  std::vector<Migration> scripts = {
      script(1, "CREATE TABLE a (x);"),
      script(2, "CREATE TABLE b (x); INSERT INTO nowhere VALUES (1);"),
      script(3, "CREATE TABLE c (x);")};
  // Script 2 fails in its second statement, after it has already created table b.
  auto err = ApplyMigrations(*db_, scripts, milliseconds(0));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "002_s.sql: no such table: nowhere");
  EXPECT_EQ(versions(*db_), (Rows{"0|1", "1|1"}));
  // Table b is gone although its own statement succeeded, so a script is applied as a whole or not
  // at all. Script 1 keeps its result, and script 3 was not reached.
  EXPECT_EQ(objects(*db_), (Rows{"table|a", "table|goose_db_version"}));

  scripts[1] = script(2, "CREATE TABLE b (x);");
  // The run goes on at version 2. Script 1 is not repeated; its CREATE TABLE would fail, because a
  // already exists.
  err = ApplyMigrations(*db_, scripts, milliseconds(0));
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(versions(*db_), (Rows{"0|1", "1|1", "2|1", "3|1"}));
  EXPECT_EQ(objects(*db_), (Rows{"table|a", "table|b", "table|c", "table|goose_db_version"}));
}

TEST_F(RunnerTest, UnappliedScriptBelowCurrentVersionStopsEverything) {
  execOrFail(
      *db_,
      "CREATE TABLE goose_db_version (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER NOT "
      "NULL,"
      " is_applied INTEGER NOT NULL, tstamp TIMESTAMP DEFAULT (datetime('now')));"
      "INSERT INTO goose_db_version (version_id, is_applied) VALUES (0, 1), (1, 1), (3, 1);");
  // Version 2 is missing from the table although 3 is recorded, while 4 is an ordinary new script.
  const std::vector<Migration> scripts = {
      script(1, "CREATE TABLE a (x);"), script(2, "CREATE TABLE b (x);"),
      script(3, "CREATE TABLE c (x);"), script(4, "CREATE TABLE d (x);")};
  auto err = ApplyMigrations(*db_, scripts, milliseconds(0));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(),
            "found scripts below the current version 3 that were never applied: 002_s.sql");
  // The gap is found before anything runs, so not even script 4 has created its table.
  EXPECT_EQ(objects(*db_), Rows{"table|goose_db_version"});

  // A version rolled back later (its last row not applied) counts as not applied.
  execOrFail(*db_, "INSERT INTO goose_db_version (version_id, is_applied) VALUES (2, 1), (3, 0);");
  // The last row of a version decides: 2 now counts as applied and 3 no longer does, so 3 and 4
  // are left to run. Tables a and b stay absent, since their versions are merely recorded.
  err = ApplyMigrations(*db_, scripts, milliseconds(0));
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(objects(*db_), (Rows{"table|c", "table|d", "table|goose_db_version"}));
}

TEST_F(RunnerTest, UnusableVersionTableIsReported) {
  execOrFail(*db_, "CREATE TABLE goose_db_version (version INTEGER, dirty INTEGER);");
  // A table of the right name but with other columns cannot serve as the version table. The
  // attempt to create it then fails, and the error comes back before script 1 has run.
  auto err = ApplyMigrations(*db_, {script(1, "CREATE TABLE a (x);")}, milliseconds(0));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "failed to create version table: table goose_db_version already exists");
  EXPECT_EQ(objects(*db_), Rows{"table|goose_db_version"});
}

}  // namespace
}  // namespace kvt::db::testing
