#pragma once
// The one row of api_settings (id 1): the public API's switch, its stored port and the access
// token, sealed in the database (secrets/). Nothing is cached: other programs may change the row,
// and the gate must see that at the next request (only the last token opened is kept, by its
// sealed text, so an unchanged row is not opened again).
#include <mutex>
#include <string>

#include "core/task.h"
#include "models/records.h"
#include "secrets/keyring.h"
#include "store/errors.h"

namespace kvt::store {

class Worker;

// What the public API's gate decides on.
struct GateSettings {
  bool enabled = false;
  std::string token;              // "" when there is none
  bool token_unreadable = false;  // a token is stored but does not open; token is then ""
};

class SettingsStore {
 public:
  SettingsStore(Worker& worker, secrets::Keyring& keys) : worker_(worker), keys_(keys) {}

  // The row without the token itself, only whether there is one. A missing row is a database
  // failure with the text "sql: no rows in result set".
  Task<Outcome<APISettings>> Get() const;
  // Sets updated_at to now and the given fields, then reads the row again; a failed re-read
  // gives the empty record.
  Task<Outcome<APISettings>> Update(APISettingsUpdate update) const;
  // The stored token, "" when there is none; a missing row fails as in Get, a token that does
  // not open with kUnreadableSecret.
  Task<Outcome<std::string>> Token() const;
  Task<StoreStatus> SetToken(std::string token) const;
  Task<StoreStatus> RevokeToken() const;
  // kNotFound when the row is missing.
  Task<Outcome<GateSettings>> ForGate() const;

 private:
  // The token opened, one warning line when it does not open.
  Outcome<std::string> openToken(const std::string& stored) const;

  Worker& worker_;
  secrets::Keyring& keys_;
  // The last token opened, by its sealed text: the gate reads the row at every request.
  mutable std::mutex opened_mu_;
  mutable std::string opened_sealed_;
  mutable std::string opened_token_;
};

}  // namespace kvt::store
