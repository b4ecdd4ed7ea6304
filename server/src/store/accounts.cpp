#include "store/accounts.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/log.h"
#include "store/awaiting.h"

namespace kvt::store {

namespace {

using detail::RunOnWorker;

constexpr std::string_view kNotFoundText = "Account not found";
constexpr std::string_view kTable = "mail_accounts";

// The columns of every account answer: everything but the password.
constexpr std::string_view kShownColumns =
    "id, name, imap_host, imap_port, smtp_host, smtp_port, email, created_at, updated_at";
// The columns that a mail call needs.
constexpr std::string_view kCredentialColumns =
    "id, name, imap_host, imap_port, smtp_host, smtp_port, email, app_password, save_sent";

MailAccount shownFromRow(const db::Row& row) {
  MailAccount a;
  a.ID = row.Int(0);
  a.Name = row.Text(1);
  a.IMAPHost = row.Text(2);
  a.IMAPPort = row.Int(3);
  a.SMTPHost = row.Text(4);  // NULL reads as "": no SMTP settings
  a.SMTPPort = row.Int(5);
  a.Email = row.Text(6);
  a.CreatedAt = row.Time(7);
  a.UpdatedAt = row.Time(8);
  return a;
}

MailAccount credentialsFromRow(const db::Row& row) {
  MailAccount a;
  a.ID = row.Int(0);
  a.Name = row.Text(1);
  a.IMAPHost = row.Text(2);
  a.IMAPPort = row.Int(3);
  a.SMTPHost = row.Text(4);
  a.SMTPPort = row.Int(5);
  a.Email = row.Text(6);
  a.AppPassword = row.Text(7);
  a.SaveSent = row.Bool(8);
  return a;
}

// The first row of sql read by fill; kNotFound when there is none.
template <class Fill>
Outcome<MailAccount> readOne(db::Database& db, const std::string& sql, db::Param key, Fill fill) {
  std::optional<MailAccount> found;
  const Status st = db.Query(sql, {std::move(key)}, [&](const db::Row& row) -> Status {
    if (!found) found = fill(row);
    return std::nullopt;
  });
  if (st) return DatabaseFailure(*st);
  if (!found) return NotFound(std::string(kNotFoundText));
  return std::move(*found);
}

// The credentials with the password opened. One that does not open fails as a whole, and the
// log names the account, never the value.
Outcome<MailAccount> openPassword(secrets::Keyring& keys, Outcome<MailAccount> found) {
  if (!found) return found;
  auto opened = keys.Open(found->AppPassword, {kTable, found->ID});
  if (!opened) {
    LogLine("Warning: the stored password of account " + std::to_string(found->ID) +
            " cannot be read: " + opened.error().Text());
    return UnreadableSecret(kUnreadablePasswordText);
  }
  found->AppPassword = std::move(*opened);
  return found;
}

Result<std::string> sealPassword(secrets::Keyring& keys, std::string_view plain, std::int64_t id) {
  auto sealed = keys.Seal(plain, {kTable, id});
  if (!sealed) return Error::Wrap("cannot seal the password", sealed.error());
  return sealed;
}

Outcome<MailAccount> readShown(db::Database& db, std::int64_t id) {
  static const std::string sql =
      "SELECT " + std::string(kShownColumns) + " FROM mail_accounts WHERE id = ?";
  return readOne(db, sql, id, shownFromRow);
}

}  // namespace

Result<std::int64_t> InsertAccountRow(db::Database& db, const MailAccountCreate& a) {
  const auto inserted = db.Exec(
      "INSERT INTO mail_accounts (name, imap_host, imap_port, smtp_host, smtp_port, email, "
      "app_password, save_sent) VALUES (?, ?, ?, ?, ?, ?, '', ?)",
      {a.Name, a.IMAPHost, a.IMAPPort, a.SMTPHost, a.SMTPPort, a.Email,
       a.SaveSent.value_or(true)});
  if (!inserted) return inserted.error();
  return inserted->last_insert_id;
}

Task<Outcome<std::vector<MailAccount>>> AccountStore::List() const {
  using R = Outcome<std::vector<MailAccount>>;
  return RunOnWorker<R>(worker_, [](db::Database& db) -> R {
    static const std::string sql = "SELECT " + std::string(kShownColumns) +
                                   " FROM mail_accounts ORDER BY created_at DESC, id DESC";
    std::vector<MailAccount> accounts;
    const Status st = db.Query(sql, {}, [&](const db::Row& row) -> Status {
      accounts.push_back(shownFromRow(row));
      return std::nullopt;
    });
    if (st) return DatabaseFailure(*st);
    return accounts;
  });
}

Task<Outcome<MailAccount>> AccountStore::Get(std::int64_t id) const {
  return RunOnWorker<Outcome<MailAccount>>(worker_,
                                           [id](db::Database& db) { return readShown(db, id); });
}

Task<Outcome<MailAccount>> AccountStore::Create(MailAccountCreate account) const {
  using R = Outcome<MailAccount>;
  return RunOnWorker<R>(worker_, [a = std::move(account), &keys = keys_](db::Database& db) -> R {
    // The sealed password names its row, so the row comes first, with no password, and gets it
    // in the same transaction: no reader sees the row without it.
    std::int64_t id = 0;
    std::optional<Failure> failed;
    const Status st = db.Transaction([&]() -> Status {
      const auto inserted = InsertAccountRow(db, a);
      if (!inserted) return inserted.error();
      id = *inserted;
      auto sealed = sealPassword(keys, a.AppPassword, id);
      if (!sealed) {
        failed = DatabaseFailure(sealed.error());
        return sealed.error();
      }
      const auto set = db.Exec("UPDATE mail_accounts SET app_password = ? WHERE id = ?",
                               {std::move(*sealed), id});
      if (!set) return set.error();
      return std::nullopt;
    });
    if (failed) return *failed;
    if (st) return DatabaseFailure(*st);
    // The read-back reports no failure of its own: the answer is what it read.
    auto stored = readShown(db, id);
    return stored ? std::move(*stored) : MailAccount{};
  });
}

Task<Outcome<MailAccount>> AccountStore::Update(std::int64_t id, MailAccountUpdate account) const {
  using R = Outcome<MailAccount>;
  return RunOnWorker<R>(worker_, [this, id, a = std::move(account)](db::Database& db) -> R {
    // Sealed before the write; an empty password keeps the stored one.
    std::string password;
    if (!a.AppPassword.empty()) {
      auto sealed = sealPassword(keys_, a.AppPassword, id);
      if (!sealed) return DatabaseFailure(sealed.error());
      password = std::move(*sealed);
    }
    // Kept values are taken inside the statement, so no failed read can blank them.
    const auto updated = db.Exec(
        "UPDATE mail_accounts SET name = ?1, imap_host = ?2, "
        "imap_port = CASE WHEN ?3 = 0 THEN imap_port ELSE ?3 END, smtp_host = ?4, "
        "smtp_port = CASE WHEN ?5 = 0 THEN smtp_port ELSE ?5 END, email = ?6, "
        "app_password = CASE WHEN ?7 = '' THEN app_password ELSE ?7 END, updated_at = ?8, "
        "save_sent = COALESCE(?10, save_sent) "
        "WHERE id = ?9",
        {a.Name, a.IMAPHost, a.IMAPPort, a.SMTPHost, a.SMTPPort, a.Email, std::move(password),
         FormatStoredTime(NowLocal()), id,
         a.SaveSent ? db::Param(*a.SaveSent) : db::Param(nullptr)});
    if (!updated) return DatabaseFailure(updated.error());
    if (updated->rows_affected == 0) return NotFound(std::string(kNotFoundText));
    auto stored = readShown(db, id);
    // Deleted by another process right after the update: nothing to show.
    if (!stored && stored.error().kind == ErrorKind::kNotFound) return stored;
    return stored ? std::move(*stored) : MailAccount{};
  });
}

Task<StoreStatus> AccountStore::Delete(std::int64_t id) const {
  return RunOnWorker<StoreStatus>(worker_, [id](db::Database& db) -> StoreStatus {
    const auto deleted = db.Exec("DELETE FROM mail_accounts WHERE id = ?", {id});
    if (!deleted) return DatabaseFailure(deleted.error());
    if (deleted->rows_affected == 0) return NotFound(std::string(kNotFoundText));
    return std::nullopt;
  });
}

Task<Outcome<MailAccount>> AccountStore::Credentials(std::int64_t id) const {
  return RunOnWorker<Outcome<MailAccount>>(worker_, [id, &keys = keys_](db::Database& db) {
    static const std::string sql =
        "SELECT " + std::string(kCredentialColumns) + " FROM mail_accounts WHERE id = ?";
    return openPassword(keys, readOne(db, sql, id, credentialsFromRow));
  });
}

Task<Outcome<bool>> AccountStore::SaveSent(std::int64_t id) const {
  return RunOnWorker<Outcome<bool>>(worker_, [id](db::Database& db) -> Outcome<bool> {
    auto found = readOne(db, "SELECT save_sent FROM mail_accounts WHERE id = ?", id,
                         [](const db::Row& row) {
                           MailAccount a;
                           a.SaveSent = row.Bool(0);
                           return a;
                         });
    if (!found) return found.error();
    return found->SaveSent;
  });
}

Task<Outcome<MailAccount>> AccountStore::FindByEmail(
    std::string address, std::optional<std::vector<std::int64_t>> within) const {
  return RunOnWorker<Outcome<MailAccount>>(
      worker_, [address = std::move(address), within = std::move(within),
                &keys = keys_](db::Database& db) -> Outcome<MailAccount> {
        static const std::string sql =
            "SELECT " + std::string(kCredentialColumns) + " FROM mail_accounts WHERE email = ?";
        auto found = readOne(db, sql, address, credentialsFromRow);
        if (found && within && std::find(within->begin(), within->end(), found->ID) == within->end())
          return NotFound(std::string(kNotFoundText));
        return openPassword(keys, std::move(found));
      });
}

}  // namespace kvt::store
