#pragma once
// The table console_sessions: the browsers that opened the console through the link printed at
// start, each known by a keyed digest of its cookie. The console's session check keeps them in
// memory (usecases/console_access.h); this store only makes them last across restarts.
#include <cstdint>
#include <string>
#include <vector>

#include "core/task.h"
#include "db/database.h"
#include "store/errors.h"

namespace kvt::store {

class Worker;

struct ConsoleSession {
  std::int64_t id = 0;
  std::string digest;
  std::string user_agent;
  std::int64_t created_at = 0;    // Unix seconds
  std::int64_t last_used_at = 0;  // Unix seconds
};

// Before the stores take the connection: the sessions used since `used_since` (Unix seconds),
// oldest first; older ones are deleted.
Outcome<std::vector<ConsoleSession>> LoadConsoleSessions(db::Database& db, std::int64_t used_since);

class ConsoleSessionStore {
 public:
  explicit ConsoleSessionStore(Worker& worker) : worker_(worker) {}

  // The new session's id.
  Task<Outcome<std::int64_t>> Create(ConsoleSession session) const;
  // Records a use without waiting for it: a lost update only shortens the session's life.
  void Touch(std::int64_t id, std::int64_t used_at) const;
  Task<StoreStatus> Delete(std::int64_t id) const;
  // The number of sessions ended.
  Task<Outcome<std::int64_t>> DeleteAll() const;

 private:
  Worker& worker_;
};

}  // namespace kvt::store
