#include "public_api/admission.h"

#include "public_api/account.h"
#include "public_api/gate.h"

namespace kvt::public_api {

namespace {

std::string param(const http::Request& req, std::string_view name) {
  return req.Query(name).value_or("");
}

std::optional<std::string_view> missingParam(const PublicAPIContext& ctx) {
  if (ctx.AccountID.empty()) return "account_id parameter is required (email address)";
  if (ctx.ExtensionID.empty()) return "extension_id parameter is required";
  if (ctx.ExtensionVersion.empty()) return "extension_version parameter is required";
  return std::nullopt;
}

}  // namespace

PublicAPIContext MakePublicAPIContext(const usecases::Services& s, const http::Request& req,
                                      bool with_query) {
  return PublicAPIContext{s,
                          req,
                          with_query ? param(req, "q") : std::string(),
                          DecodeAccountIDParam(param(req, "account_id")),
                          param(req, "extension_id"),
                          param(req, "extension_version"),
                          "",
                          nullptr};
}

std::optional<PublicFailure> RefuseForScope(const store::TokenGrant* grant, TokenScope scope) {
  if (grant == nullptr || HasScope(grant->scopes, scope)) return std::nullopt;
  return PublicFailure{403, std::string(ScopeRefusal(scope)), "AUTH_ERROR"};
}

std::optional<PublicFailure> RefuseForExtension(const store::TokenGrant* grant,
                                                std::string_view extension_id) {
  if (grant == nullptr || grant->extension_id == extension_id) return std::nullopt;
  return PublicFailure{403, "this token belongs to another extension", "AUTH_ERROR"};
}

Task<std::optional<PublicFailure>> RefusePublicCall(PublicAPIContext& ctx, TokenScope scope) {
  GateResult gate =
      co_await CheckPublicAPIAuth(ctx.Services.stores, ctx.Request, ctx.Services.now());
  ctx.TokenName = std::move(gate.token_name);
  ctx.Token = std::move(gate.grant);
  if (!gate.admitted) co_return PublicFailure{gate.status, std::move(gate.message), "AUTH_ERROR"};
  if (auto refused = RefuseForScope(ctx.Token.get(), scope)) co_return refused;
  if (const auto missing = missingParam(ctx))
    co_return PublicFailure{400, std::string(*missing), "VALIDATION_ERROR"};
  co_return RefuseForExtension(ctx.Token.get(), ctx.ExtensionID);
}

}  // namespace kvt::public_api
