// Console API: the tokens made for one browser extension each, and their calls per day.
#include "secrets/tokens.h"

#include <map>

#include "console_api/handlers.h"
#include "console_api/params.h"
#include "console_api/responses.h"
#include "console_api/token_input.h"
#include "models/api_token.h"
#include "store/stores.h"

namespace kvt::console_api {

namespace {

// Days of the console's chart of calls.
constexpr int kUsageDays = 14;

void writeCounts(json::Writer& w, std::string_view key, const std::vector<std::int64_t>& counts) {
  w.Key(key).BeginArray();
  for (const std::int64_t n : counts) w.Int(n);
  w.EndArray();
}

}  // namespace

Task<Response> ListAPITokens(const Services& s, const Request&) {
  const auto tokens = co_await s.stores.APITokens().List();
  if (!tokens) co_return FailureResponse(tokens.error());
  co_return JSONResponse(200, [&](json::Writer& w) {
    w.BeginObject().Key("tokens");
    WriteJSON(w, *tokens);
    w.EndObject();
  });
}

Task<Response> CreateAPIToken(const Services& s, const Request& req) {
  auto create = ReadTokenCreate(req.body, s.now());
  if (!create) co_return ErrorResponse(400, create.error().text);
  const auto token = secrets::RandomToken(32);
  if (!token) co_return ErrorResponse(500, "Failed to generate token");
  const auto made = co_await s.stores.APITokens().Create(std::move(*create), *token);
  if (!made) co_return FailureResponse(made.error());
  // The one answer that shows the token: only its digest is kept.
  co_return JSONResponse(201, [&](json::Writer& w) { WriteJSON(w, *made, *token); });
}

Task<Response> RevokeAPIToken(const Services& s, const Request& req) {
  const auto id = ParseAccountID(req.PathParam("id"));
  if (!id) co_return ErrorResponse(404, store::kTokenNotFoundText);
  if (const auto failed = co_await s.stores.APITokens().Revoke(*id))
    co_return FailureResponse(*failed);
  co_return JSONResponse(
      200, [](json::Writer& w) { w.BeginObject().Member("message", "Token revoked").EndObject(); });
}

Task<Response> GetAPITokenUsage(const Services& s, const Request&) {
  const auto usage = co_await s.stores.APITokens().Usage(kUsageDays);
  if (!usage) co_return FailureResponse(usage.error());
  // Keys of an assembled object go in ascending order, the token ids as text.
  std::map<std::string, const store::TokenUsage::Counts*> by_key;
  for (const auto& [id, counts] : usage->by_token) by_key[std::to_string(id)] = &counts;
  co_return JSONResponse(200, [&](json::Writer& w) {
    w.BeginObject().Key("days").BeginArray();
    for (const auto& day : usage->days) w.String(day);
    w.EndArray().Key("usage").BeginObject();
    for (const auto& [key, counts] : by_key) {
      w.Key(key).BeginObject();
      writeCounts(w, "ok", counts->ok);
      writeCounts(w, "refused", counts->refused);
      w.EndObject();
    }
    w.EndObject().EndObject();
  });
}

}  // namespace kvt::console_api
