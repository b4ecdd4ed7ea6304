#include "store/stores.h"

#include <stdexcept>

namespace kvt::store {

namespace {

std::shared_ptr<secrets::Keyring> keyringOr(std::shared_ptr<secrets::Keyring> given) {
  if (given) return given;
  auto made = secrets::Keyring::InMemory();
  if (!made) throw std::runtime_error(made.error().Text());
  return std::move(*made);
}

}  // namespace

Stores::Stores(db::Database& db, StoreOptions options)
    : worker_(std::make_unique<Worker>(db)),
      keys_(keyringOr(std::move(options.keyring))),
      accounts_(*worker_, *keys_),
      settings_(*worker_, *keys_),
      audit_(*worker_, options.audit_max_rows),
      probe_(*worker_, options.probe_write_wait),
      oauth_providers_(*worker_, *keys_),
      oauth_tokens_(*worker_, *keys_),
      console_sessions_(*worker_),
      api_tokens_(*worker_, *keys_) {}

// The worker goes first: the jobs it still runs refer to the stores.
Stores::~Stores() { worker_.reset(); }

}  // namespace kvt::store
