#pragma once
// The stores of the program over its one database connection, and the thread that owns it.
#include <chrono>
#include <cstdint>
#include <memory>

#include "db/database.h"
#include "secrets/keyring.h"
#include "store/accounts.h"
#include "store/api_tokens.h"
#include "store/audit.h"
#include "store/console_sessions.h"
#include "store/oauth_providers.h"
#include "store/oauth_tokens.h"
#include "store/probe.h"
#include "store/settings.h"
#include "store/worker.h"

namespace kvt::store {

struct StoreOptions {
  std::int64_t audit_max_rows = 1'000'000;
  // How long the health probe waits for another program's lock.
  std::chrono::milliseconds probe_write_wait{200};
  // Seals and opens the stored passwords and token; null: a random key held in memory alone.
  std::shared_ptr<secrets::Keyring> keyring;
};

class Stores {
 public:
  // From now until destruction, db is used only by the stores' worker thread.
  Stores(db::Database& db, StoreOptions options);
  // Finishes the queued work first.
  ~Stores();
  Stores(const Stores&) = delete;
  Stores& operator=(const Stores&) = delete;

  AccountStore& Accounts() { return accounts_; }
  SettingsStore& Settings() { return settings_; }
  AuditStore& Audit() { return audit_; }
  Probe& Health() { return probe_; }
  OAuthProviderStore& OAuthProviders() { return oauth_providers_; }
  OAuthTokenStore& Tokens() { return oauth_tokens_; }
  ConsoleSessionStore& ConsoleSessions() { return console_sessions_; }
  // The data key's ring: seals stored secrets and makes the digests of handed-out ones.
  secrets::Keyring& Keys() { return *keys_; }
  APITokenStore& APITokens() { return api_tokens_; }

 private:
  std::unique_ptr<Worker> worker_;
  std::shared_ptr<secrets::Keyring> keys_;
  AccountStore accounts_;
  SettingsStore settings_;
  AuditStore audit_;
  Probe probe_;
  OAuthProviderStore oauth_providers_;
  OAuthTokenStore oauth_tokens_;
  ConsoleSessionStore console_sessions_;
  APITokenStore api_tokens_;
};

}  // namespace kvt::store
