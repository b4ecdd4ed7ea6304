#pragma once
// The one row of api_settings (id 1): the public API's switch, its stored port and the access
// token. Nothing is cached: other programs may change the row, and the gate must see that at
// the next request.
#include <string>

#include "core/task.h"
#include "models/records.h"
#include "store/errors.h"

namespace kvt::store {

class Worker;

// What the public API's gate decides on.
struct GateSettings {
  bool enabled = false;
  std::string token;  // "" when there is none
};

class SettingsStore {
 public:
  explicit SettingsStore(Worker& worker) : worker_(worker) {}

  // The row without the token itself, only whether there is one. A missing row is a database
  // failure with the text "sql: no rows in result set".
  Task<Outcome<APISettings>> Get() const;
  // Sets updated_at to now and the given fields, then reads the row again; a failed re-read
  // gives the empty record.
  Task<Outcome<APISettings>> Update(APISettingsUpdate update) const;
  // The stored token, "" when there is none; a missing row fails as in Get.
  Task<Outcome<std::string>> Token() const;
  Task<StoreStatus> SetToken(std::string token) const;
  Task<StoreStatus> RevokeToken() const;
  // kNotFound when the row is missing.
  Task<Outcome<GateSettings>> ForGate() const;

 private:
  Worker& worker_;
};

}  // namespace kvt::store
