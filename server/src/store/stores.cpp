#include "store/stores.h"

#include <atomic>
#include <mutex>

#include "core/process.h"

namespace kvt::store {

Stores::Stores(db::Database& db, StoreOptions options)
    : worker_(std::make_unique<Worker>(db)),
      accounts_(*worker_),
      settings_(*worker_),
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
