#include "models/api_token.h"

namespace kvt {

namespace {

constexpr TokenScope kScopes[] = {TokenScope::kRead, TokenScope::kSend, TokenScope::kModify};

void optionalTime(json::Writer& w, std::string_view key, const std::optional<TimePoint>& t) {
  w.Key(key);
  if (t) {
    w.Time(*t);
  } else {
    w.Null();
  }
}

}  // namespace

std::string_view ScopeName(TokenScope scope) {
  switch (scope) {
    case TokenScope::kRead:
      return "read";
    case TokenScope::kSend:
      return "send";
    case TokenScope::kModify:
      return "modify";
  }
  return "";
}

std::optional<TokenScope> ScopeNamed(std::string_view name) {
  for (const TokenScope s : kScopes) {
    if (ScopeName(s) == name) return s;
  }
  return std::nullopt;
}

std::vector<std::string> ScopeNames(ScopeSet set) {
  std::vector<std::string> names;
  for (const TokenScope s : kScopes) {
    if (HasScope(set, s)) names.emplace_back(ScopeName(s));
  }
  return names;
}

std::string_view ScopeRefusal(TokenScope scope) {
  switch (scope) {
    case TokenScope::kRead:
      return "this token may not read mail";
    case TokenScope::kSend:
      return "this token may not send mail";
    case TokenScope::kModify:
      return "this token may not change messages";
  }
  return "";
}

void WriteJSON(json::Writer& w, const APIToken& v, std::string_view shown_token) {
  w.BeginObject().Member("id", v.ID).Member("name", v.Name).Member("extension_id", v.ExtensionID);
  w.Key("scopes").BeginArray();
  for (const auto& name : ScopeNames(v.Scopes)) w.String(name);
  w.EndArray();
  w.Key("accounts");
  if (v.Accounts) {
    w.BeginArray();
    for (const std::int64_t id : *v.Accounts) w.Int(id);
    w.EndArray();
  } else {
    w.String("all");
  }
  w.Member("created_at", v.CreatedAt);
  optionalTime(w, "expires_at", v.ExpiresAt);
  optionalTime(w, "last_used_at", v.LastUsedAt);
  w.Member("last_four", v.LastFour);
  if (!shown_token.empty()) w.Member("token", shown_token);
  w.EndObject();
}

}  // namespace kvt
