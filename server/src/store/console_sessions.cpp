#include "store/console_sessions.h"

#include "core/log.h"
#include "store/awaiting.h"

namespace kvt::store {

namespace {

using detail::RunOnWorker;

class TouchJob final : public Job {
 public:
  TouchJob(std::int64_t id, std::int64_t used_at) : id_(id), used_at_(used_at) {}
  void Run(db::Database& db) override {
    const auto done =
        db.Exec("UPDATE console_sessions SET last_used_at = ? WHERE id = ?", {used_at_, id_});
    if (!done) LogLine("Failed to record a console session's use: " + done.error().Text());
  }

 private:
  std::int64_t id_;
  std::int64_t used_at_;
};

}  // namespace

Outcome<std::vector<ConsoleSession>> LoadConsoleSessions(db::Database& db,
                                                         std::int64_t used_since) {
  if (const auto purged =
          db.Exec("DELETE FROM console_sessions WHERE last_used_at < ?", {used_since});
      !purged) {
    return DatabaseFailure(purged.error());
  }
  std::vector<ConsoleSession> sessions;
  const Status st = db.Query(
      "SELECT id, digest, user_agent, created_at, last_used_at FROM console_sessions "
      "ORDER BY id",
      {}, [&](const db::Row& row) -> Status {
        sessions.push_back(
            ConsoleSession{row.Int(0), row.Text(1), row.Text(2), row.Int(3), row.Int(4)});
        return std::nullopt;
      });
  if (st) return DatabaseFailure(*st);
  return sessions;
}

Task<Outcome<std::int64_t>> ConsoleSessionStore::Create(ConsoleSession session) const {
  using R = Outcome<std::int64_t>;
  return RunOnWorker<R>(worker_, [s = std::move(session)](db::Database& db) -> R {
    const auto done = db.Exec(
        "INSERT INTO console_sessions (digest, user_agent, created_at, last_used_at) "
        "VALUES (?, ?, ?, ?)",
        {s.digest, s.user_agent, s.created_at, s.last_used_at});
    if (!done) return DatabaseFailure(done.error());
    return done->last_insert_id;
  });
}

void ConsoleSessionStore::Touch(std::int64_t id, std::int64_t used_at) const {
  worker_.Post(std::make_unique<TouchJob>(id, used_at));
}

Task<StoreStatus> ConsoleSessionStore::Delete(std::int64_t id) const {
  return RunOnWorker<StoreStatus>(worker_, [id](db::Database& db) -> StoreStatus {
    const auto done = db.Exec("DELETE FROM console_sessions WHERE id = ?", {id});
    if (!done) return DatabaseFailure(done.error());
    return std::nullopt;
  });
}

Task<Outcome<std::int64_t>> ConsoleSessionStore::DeleteAll() const {
  using R = Outcome<std::int64_t>;
  return RunOnWorker<R>(worker_, [](db::Database& db) -> R {
    const auto done = db.Exec("DELETE FROM console_sessions");
    if (!done) return DatabaseFailure(done.error());
    return done->rows_affected;
  });
}

}  // namespace kvt::store
