#pragma once
// The public API's gate: admits a request only while the API is enabled and the request
// carries either the full-access token (row 1 of api_settings) or an extension token that has
// not expired. It says which token called, for the audit row and the checks that follow.
#include <memory>
#include <string>
#include <string_view>

#include "core/task.h"
#include "core/time_text.h"
#include "http/message.h"
#include "models/api_token.h"
#include "store/stores.h"

namespace kvt::public_api {

struct GateResult {
  bool admitted = false;
  std::string message;  // empty when admitted
  int status = 0;       // 0 when admitted
  // The token that called: kFullAccessTokenName, the extension token's name, or "" when none
  // was valid. Set for an expired token too.
  std::string token_name;
  // The extension token's grant; null for the full-access token and for no valid token.
  std::shared_ptr<const store::TokenGrant> grant;
};

// The decision for the full-access token once the settings row has been read; headers as the
// request gave them.
GateResult DecideGate(bool enabled, std::string_view stored_token, std::string_view x_api_token,
                      std::string_view authorization);

// Reads the settings row afresh, finds an extension token in memory, and decides; the one
// write it may cause is a token's last_used_at.
Task<GateResult> CheckPublicAPIAuth(store::Stores& stores, const http::Request& req,
                                    const TimePoint& now);

}  // namespace kvt::public_api
