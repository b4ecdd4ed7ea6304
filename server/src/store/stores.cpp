#include "store/stores.h"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "core/process.h"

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
      probe_(*worker_, options.probe_write_wait) {}

// The worker goes first: the jobs it still runs refer to the stores.
Stores::~Stores() { worker_.reset(); }

namespace {

// Never destroyed by the process's exit: its worker may still be finishing a statement then.
// Stop (tests) destroys it explicitly.
std::mutex starting;
Stores* running = nullptr;
std::atomic<Stores*> current{nullptr};

}  // namespace

void Start(db::Database& db, StoreOptions options) {
  std::lock_guard lock(starting);
  current.store(nullptr, std::memory_order_release);
  delete running;
  running = new Stores(db, options);
  current.store(running, std::memory_order_release);
}

void Stop() {
  std::lock_guard lock(starting);
  current.store(nullptr, std::memory_order_release);
  delete running;
  running = nullptr;
}

Stores& Shared() {
  if (Stores* s = current.load(std::memory_order_acquire)) return *s;
  std::lock_guard lock(starting);
  if (!running) {
    StoreOptions options;
    options.audit_max_rows = Process().config.Audit.MaxRows;
    running = new Stores(db::Shared(), options);
    current.store(running, std::memory_order_release);
  }
  return *running;
}

}  // namespace kvt::store
