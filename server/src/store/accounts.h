#pragma once
// The table mail_accounts: every statement on it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/task.h"
#include "models/records.h"
#include "secrets/keyring.h"
#include "store/errors.h"

namespace kvt::db {
class Database;
}

namespace kvt::store {

class Worker;

// A new account's row with no password yet, inside the caller's transaction on the stores'
// thread; its id. For the stores that create an account together with more (OAuth2 tokens).
Result<std::int64_t> InsertAccountRow(db::Database& db, const MailAccountCreate& account);

// Passwords are sealed before they are written and opened after they are read (secrets/): the
// database never holds one in the clear.
class AccountStore {
 public:
  AccountStore(Worker& worker, secrets::Keyring& keys) : worker_(worker), keys_(keys) {}

  // Newest first. The answers of List, Get, Create and Update never hold the password.
  Task<Outcome<std::vector<MailAccount>>> List() const;
  // kNotFound "Account not found" when there is no such row.
  Task<Outcome<MailAccount>> Get(std::int64_t id) const;
  // The stored account as read back; a read-back that fails gives an empty record.
  Task<Outcome<MailAccount>> Create(MailAccountCreate account) const;
  // One statement: an empty password, zero ports and an absent save_sent keep what is stored,
  // everything else is written as given, updated_at is now in local time. kNotFound when there
  // is no such row.
  Task<Outcome<MailAccount>> Update(std::int64_t id, MailAccountUpdate account) const;
  // kNotFound when nothing was deleted.
  Task<StoreStatus> Delete(std::int64_t id) const;
  // Whether sent mail is copied to the sent folder. kNotFound as Get.
  Task<Outcome<bool>> SaveSent(std::int64_t id) const;
  // Everything a mail call needs: hosts, ports, address, password, save_sent. kNotFound as Get;
  // kUnreadableSecret when the password does not open (one warning line names the account).
  Task<Outcome<MailAccount>> Credentials(std::int64_t id) const;
  // Exact match on the address, as Credentials; no such row is kNotFound. With within given,
  // an account whose id is not in it is kNotFound as well, before its password is opened, so
  // that a caller limited to some accounts learns nothing of the others.
  Task<Outcome<MailAccount>> FindByEmail(
      std::string address, std::optional<std::vector<std::int64_t>> within = std::nullopt) const;

 private:
  Worker& worker_;
  secrets::Keyring& keys_;
};

}  // namespace kvt::store
