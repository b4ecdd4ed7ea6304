// Console API: the public API's switch, stored port and access token (row 1 of api_settings).
#include <string>

#include "api/handlers.h"
#include "api/params.h"
#include "api/query_one.h"
#include "http/respond.h"

namespace kvt::api {

namespace {

using http::RespondError;
using http::RespondJSON;

// The settings answer: the token itself is never read into it, only whether there is one.
OneRow readSettings(APISettings& out) {
  return QueryOne(
      "SELECT id, enabled, "
      "CASE WHEN auth_token IS NOT NULL AND auth_token != '' THEN 1 ELSE 0 END, "
      "port, created_at, updated_at FROM api_settings WHERE id = 1",
      {}, [&](const db::Row& row) {
        out.ID = row.Int(0);
        out.Enabled = row.Bool(1);
        out.HasToken = row.Bool(2);
        out.Port = row.Int(3);
        out.CreatedAt = row.Time(4);
        out.UpdatedAt = row.Time(5);
      });
}

}  // namespace

void GetAPISettings(const Request&, Response& res) {
  APISettings s;
  const OneRow r = readSettings(s);
  if (r.found == Found::kError) return RespondError(res, 500, r.error);
  if (r.found == Found::kNoRow) return RespondError(res, 500, kNoRowsText);
  RespondJSON(res, 200, s);
}

void UpdateAPISettings(const Request& req, Response& res) {
  const auto body = DecodeAPISettingsUpdate(req.body);
  if (!body) return RespondError(res, 400, "Invalid request body");

  // One statement from fixed pieces; the values go in as parameters.
  std::string sql = "UPDATE api_settings SET updated_at = datetime('now')";
  if (body->Enabled) sql += ", enabled = ?";
  if (body->Port) sql += ", port = ?";
  sql += " WHERE id = 1";
  Result<db::ExecResult> done = db::ExecResult{};
  if (body->Enabled && body->Port) {
    done = db::Shared().Exec(sql, {*body->Enabled, *body->Port});
  } else if (body->Enabled) {
    done = db::Shared().Exec(sql, {*body->Enabled});
  } else if (body->Port) {
    done = db::Shared().Exec(sql, {*body->Port});
  } else {
    done = db::Shared().Exec(sql);
  }
  if (!done) return RespondError(res, 500, done.error().Text());

  // A failed re-read answers the empty record.
  APISettings s;
  readSettings(s);
  RespondJSON(res, 200, s);
}

void GetAPIToken(const Request&, Response& res) {
  std::string token;
  const OneRow r = QueryOne("SELECT auth_token FROM api_settings WHERE id = 1", {},
                            [&](const db::Row& row) { token = row.Text(0); });
  if (r.found == Found::kError) return RespondError(res, 500, r.error);
  if (r.found == Found::kNoRow) return RespondError(res, 500, kNoRowsText);
  // The console's token page is the one place that shows the token.
  RespondJSON(res, 200, [&](json::Writer& w) {
    w.BeginObject().Member("has_token", !token.empty()).Member("token", token).EndObject();
  });
}

void RegenerateAuthToken(const Request&, Response& res) {
  const auto token = generateSecureToken(32);
  if (!token) return RespondError(res, 500, "Failed to generate token");
  const auto stored = db::Shared().Exec(
      "UPDATE api_settings SET auth_token = ?, updated_at = datetime('now') WHERE id = 1",
      {*token});
  if (!stored) return RespondError(res, 500, stored.error().Text());
  RespondJSON(res, 200, [&](json::Writer& w) {
    w.BeginObject().Member("auth_token", *token).Member("has_token", true).EndObject();
  });
}

void RevokeAuthToken(const Request&, Response& res) {
  const auto done = db::Shared().Exec(
      "UPDATE api_settings SET auth_token = NULL, updated_at = datetime('now') WHERE id = 1");
  if (!done) return RespondError(res, 500, done.error().Text());
  RespondJSON(res, 200, [](json::Writer& w) {
    w.BeginObject()
        .Member("has_token", false)
        .Member("message", "Token revoked successfully")
        .EndObject();
  });
}

}  // namespace kvt::api
