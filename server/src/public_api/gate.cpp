#include "public_api/gate.h"

#include <variant>

#include "secrets/tokens.h"
#include "store/stores.h"

namespace kvt::public_api {

namespace {

GateResult refuse(int status, std::string message) {
  return GateResult{false, std::move(message), status, "", nullptr};
}

constexpr std::string_view kInvalidToken = "Invalid auth token";

// The token the request carries: X-API-Token, else a Bearer token; or the refusal of a malformed
// or missing one.
std::variant<std::string_view, GateResult> candidateOf(std::string_view x_api_token,
                                                       std::string_view authorization) {
  std::string_view candidate = x_api_token;
  if (candidate.empty() && !authorization.empty()) {
    constexpr std::string_view kBearer = "Bearer ";
    if (!authorization.starts_with(kBearer)) {
      return refuse(401, "Invalid authorization format. Use Bearer token or X-API-Token header");
    }
    candidate = authorization.substr(kBearer.size());
  }
  if (candidate.empty()) return refuse(401, "X-API-Token header or Bearer token required");
  return candidate;
}

}  // namespace

GateResult DecideGate(bool enabled, std::string_view stored_token, std::string_view x_api_token,
                      std::string_view authorization) {
  if (!enabled) return refuse(503, "Public API is disabled");
  const auto candidate = candidateOf(x_api_token, authorization);
  if (const auto* refused = std::get_if<GateResult>(&candidate)) return *refused;
  const std::string_view token = std::get<std::string_view>(candidate);
  if (stored_token.empty() || !secrets::SameSecret(token, stored_token))
    return refuse(401, std::string(kInvalidToken));
  return GateResult{true, "", 0, std::string(kFullAccessTokenName), nullptr};
}

Task<GateResult> CheckPublicAPIAuth(store::Stores& stores, const http::Request& req,
                                    const TimePoint& now) {
  const auto settings = co_await stores.Settings().ForGate();
  if (!settings) co_return refuse(500, "Failed to check API status");
  const std::string_view x_api_token = req.Header("X-API-Token");
  const std::string_view authorization = req.Header("Authorization");
  GateResult full = DecideGate(settings->enabled, settings->token, x_api_token, authorization);
  // Only a well-formed token that is not the full-access one may be an extension token.
  if (full.admitted || full.message != kInvalidToken) {
    if (settings->enabled && settings->token_unreadable)
      co_return refuse(500, std::string(store::kUnreadableTokenText));
    co_return full;
  }
  const auto candidate = std::get<std::string_view>(candidateOf(x_api_token, authorization));
  auto grant = stores.APITokens().Find(candidate);
  if (!grant) {
    if (settings->token_unreadable) co_return refuse(500, std::string(store::kUnreadableTokenText));
    co_return full;
  }
  GateResult named{true, "", 0, grant->name, grant};
  if (grant->ExpiredAt(now)) {
    named.admitted = false;
    named.status = 401;
    named.message = "token expired";
    co_return named;
  }
  stores.APITokens().MarkUsed(grant->id, now);
  co_return named;
}

}  // namespace kvt::public_api
