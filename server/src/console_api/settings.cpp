// Console API: the public API's switch, stored port and access token (row 1 of api_settings).
#include "console_api/handlers.h"
#include "console_api/params.h"
#include "console_api/responses.h"
#include "secrets/tokens.h"
#include "store/stores.h"

namespace kvt::console_api {

Task<Response> GetAPISettings(const Services& s, const Request&) {
  const auto settings = co_await s.stores.Settings().Get();
  if (!settings) co_return FailureResponse(settings.error());
  co_return JSONResponse(200, *settings);
}

Task<Response> UpdateAPISettings(const Services& s, const Request& req) {
  const auto body = DecodeAPISettingsUpdate(req.body);
  if (!body) co_return ErrorResponse(400, "Invalid request body");
  const auto settings = co_await s.stores.Settings().Update(*body);
  if (!settings) co_return FailureResponse(settings.error());
  co_return JSONResponse(200, *settings);
}

Task<Response> GetAPIToken(const Services& s, const Request&) {
  const auto token = co_await s.stores.Settings().Token();
  if (!token) co_return FailureResponse(token.error());
  // The console's token page is the one place that shows the token.
  co_return JSONResponse(200, [&](json::Writer& w) {
    w.BeginObject().Member("has_token", !token->empty()).Member("token", *token).EndObject();
  });
}

Task<Response> RegenerateAuthToken(const Services& s, const Request&) {
  const auto token = secrets::RandomToken(32);
  if (!token) co_return ErrorResponse(500, "Failed to generate token");
  if (const auto failed = co_await s.stores.Settings().SetToken(*token))
    co_return FailureResponse(*failed);
  co_return JSONResponse(200, [&](json::Writer& w) {
    w.BeginObject().Member("auth_token", *token).Member("has_token", true).EndObject();
  });
}

Task<Response> RevokeAuthToken(const Services& s, const Request&) {
  if (const auto failed = co_await s.stores.Settings().RevokeToken())
    co_return FailureResponse(*failed);
  co_return JSONResponse(200, [](json::Writer& w) {
    w.BeginObject()
        .Member("has_token", false)
        .Member("message", "Token revoked successfully")
        .EndObject();
  });
}

}  // namespace kvt::console_api
