#include "store/settings.h"

#include <optional>
#include <string_view>

#include "core/log.h"
#include "store/awaiting.h"

namespace kvt::store {

namespace {

using detail::RunOnWorker;

constexpr std::string_view kNoRowsText = "sql: no rows in result set";
constexpr secrets::Place kTokenPlace{"api_settings", 1};

Outcome<APISettings> readSettings(db::Database& db) {
  std::optional<APISettings> found;
  const Status st = db.Query(
      "SELECT id, enabled, "
      "CASE WHEN auth_token IS NOT NULL AND auth_token != '' THEN 1 ELSE 0 END, "
      "port, created_at, updated_at FROM api_settings WHERE id = 1",
      {}, [&](const db::Row& row) -> Status {
        APISettings s;
        s.ID = row.Int(0);
        s.Enabled = row.Bool(1);
        s.HasToken = row.Bool(2);
        s.Port = row.Int(3);
        s.CreatedAt = row.Time(4);
        s.UpdatedAt = row.Time(5);
        found = std::move(s);
        return std::nullopt;
      });
  if (st) return DatabaseFailure(*st);
  if (!found) return DatabaseFailure(Error(std::string(kNoRowsText)));
  return *found;
}

StoreStatus exec(db::Database& db, std::string_view sql, std::initializer_list<db::Param> params) {
  const auto done = db.Exec(sql, params);
  if (!done) return DatabaseFailure(done.error());
  return std::nullopt;
}

}  // namespace

Outcome<std::string> SettingsStore::openToken(const std::string& stored) const {
  if (stored.empty()) return std::string();
  {
    std::lock_guard lock(opened_mu_);
    if (!opened_sealed_.empty() && stored == opened_sealed_) return opened_token_;
  }
  auto opened = keys_.Open(stored, kTokenPlace);
  if (!opened) {
    LogLine("Warning: the stored API token cannot be read: " + opened.error().Text());
    return UnreadableSecret(kUnreadableTokenText);
  }
  std::lock_guard lock(opened_mu_);
  opened_sealed_ = stored;
  opened_token_ = *opened;
  return std::move(*opened);
}

Task<Outcome<APISettings>> SettingsStore::Get() const {
  return RunOnWorker<Outcome<APISettings>>(worker_, readSettings);
}

Task<Outcome<APISettings>> SettingsStore::Update(APISettingsUpdate update) const {
  using R = Outcome<APISettings>;
  return RunOnWorker<R>(worker_, [u = update](db::Database& db) -> R {
    // One statement from fixed pieces; the values go in as parameters.
    std::string sql = "UPDATE api_settings SET updated_at = datetime('now')";
    if (u.Enabled) sql += ", enabled = ?";
    if (u.Port) sql += ", port = ?";
    sql += " WHERE id = 1";
    StoreStatus st;
    if (u.Enabled && u.Port) {
      st = exec(db, sql, {*u.Enabled, *u.Port});
    } else if (u.Enabled) {
      st = exec(db, sql, {*u.Enabled});
    } else if (u.Port) {
      st = exec(db, sql, {*u.Port});
    } else {
      st = exec(db, sql, {});
    }
    if (st) return *st;
    auto reread = readSettings(db);
    return reread ? std::move(*reread) : APISettings{};
  });
}

Task<Outcome<std::string>> SettingsStore::Token() const {
  using R = Outcome<std::string>;
  return RunOnWorker<R>(worker_, [this](db::Database& db) -> R {
    std::optional<std::string> token;
    const Status st = db.Query("SELECT auth_token FROM api_settings WHERE id = 1", {},
                               [&](const db::Row& row) -> Status {
                                 if (!token) token = row.Text(0);
                                 return std::nullopt;
                               });
    if (st) return DatabaseFailure(*st);
    if (!token) return DatabaseFailure(Error(std::string(kNoRowsText)));
    return openToken(*token);
  });
}

Task<StoreStatus> SettingsStore::SetToken(std::string token) const {
  return RunOnWorker<StoreStatus>(
      worker_, [token = std::move(token), &keys = keys_](db::Database& db) -> StoreStatus {
        // Sealed before the write, as it is shown again by the token route (not hashed).
        auto sealed = keys.Seal(token, kTokenPlace);
        if (!sealed) return DatabaseFailure(Error::Wrap("cannot seal the token", sealed.error()));
        return exec(
            db, "UPDATE api_settings SET auth_token = ?, updated_at = datetime('now') WHERE id = 1",
            {std::move(*sealed)});
      });
}

Task<StoreStatus> SettingsStore::RevokeToken() const {
  return RunOnWorker<StoreStatus>(worker_, [](db::Database& db) {
    return exec(
        db, "UPDATE api_settings SET auth_token = NULL, updated_at = datetime('now') WHERE id = 1",
        {});
  });
}

Task<Outcome<GateSettings>> SettingsStore::ForGate() const {
  using R = Outcome<GateSettings>;
  return RunOnWorker<R>(worker_, [this](db::Database& db) -> R {
    std::optional<GateSettings> found;
    const Status st = db.Query("SELECT enabled, auth_token FROM api_settings WHERE id = 1", {},
                               [&](const db::Row& row) -> Status {
                                 if (!found) found = GateSettings{row.Bool(0), row.Text(1)};
                                 return std::nullopt;
                               });
    if (st) return DatabaseFailure(*st);
    if (!found) return NotFound("no settings row");
    auto opened = openToken(found->token);
    found->token = opened ? std::move(*opened) : std::string();
    found->token_unreadable = !opened;
    return std::move(*found);
  });
}

}  // namespace kvt::store
