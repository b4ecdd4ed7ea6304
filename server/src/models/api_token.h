#pragma once
// The tokens made for one browser extension each: what each may do (its scopes), which accounts
// it reaches, and its record as the console lists it. The token itself is in no record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time_text.h"
#include "json/writer.h"

namespace kvt {

// What a public call does, and so what a token must be allowed to call it.
enum class TokenScope : unsigned { kRead = 1, kSend = 2, kModify = 4 };

// Scopes as a set of bits.
using ScopeSet = unsigned;
inline constexpr ScopeSet kAllScopes = 7;

constexpr bool HasScope(ScopeSet set, TokenScope scope) {
  return (set & static_cast<unsigned>(scope)) != 0;
}

// "read", "send", "modify".
std::string_view ScopeName(TokenScope scope);
std::optional<TokenScope> ScopeNamed(std::string_view name);
// The names of the set in the order read, send, modify.
std::vector<std::string> ScopeNames(ScopeSet set);
// The refusal of a call outside the token's scopes: "this token may not read mail", ...
std::string_view ScopeRefusal(TokenScope scope);

// The audit trail's name for calls with the full-access token (row 1 of api_settings); no
// extension token may take it.
inline constexpr std::string_view kFullAccessTokenName = "full-access token";

struct APIToken {
  std::int64_t ID = 0;
  std::string Name;
  std::string ExtensionID;
  ScopeSet Scopes = 0;
  std::optional<std::vector<std::int64_t>> Accounts;  // nullopt: every account
  TimePoint CreatedAt;
  std::optional<TimePoint> ExpiresAt;
  std::optional<TimePoint> LastUsedAt;
  std::string LastFour;  // the token's last four characters, so the user can tell tokens apart
};

// {"id","name","extension_id","scopes":[..],"accounts":"all"|[..],"created_at","expires_at",
//  "last_used_at","last_four"}; absent times as null. shown_token, when given, is written last
// as "token": the one answer that shows it, the one that made it.
void WriteJSON(json::Writer& w, const APIToken& v, std::string_view shown_token = {});

}  // namespace kvt
