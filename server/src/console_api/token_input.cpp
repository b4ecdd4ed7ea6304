#include "console_api/token_input.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace kvt::console_api {

namespace {

namespace bj = boost::json;
using Failed = TokenInputError;

TokenInputError fail(std::string_view text) { return TokenInputError{std::string(text)}; }

constexpr std::string_view kAccountsText = "accounts must be \"all\" or a list of account ids";
constexpr std::string_view kScopesText = "scopes must list at least one of read, send, modify";

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A text member that must not be empty: its trimmed value, or the error text.
Result<std::string, Failed> readText(const bj::object& body, std::string_view key) {
  const bj::value* v = body.if_contains(key);
  if (v == nullptr || v->is_null()) return fail(std::string(key) + " must not be empty");
  if (!v->is_string()) return fail(std::string(key) + " must be text");
  const std::string_view text = trimmed(v->as_string());
  if (text.empty()) return fail(std::string(key) + " must not be empty");
  if (text.size() > kTokenTextLimit)
    return fail(std::string(key) + " must be at most " + std::to_string(kTokenTextLimit) +
                " characters");
  return std::string(text);
}

Result<ScopeSet, Failed> readScopes(const bj::object& body) {
  const bj::value* v = body.if_contains("scopes");
  if (v == nullptr || !v->is_array() || v->as_array().empty()) return fail(kScopesText);
  ScopeSet set = 0;
  for (const bj::value& item : v->as_array()) {
    if (!item.is_string()) return fail(kScopesText);
    const auto scope = ScopeNamed(item.as_string());
    if (!scope) return fail("scopes: unknown scope \"" + std::string(item.as_string()) + "\"");
    set |= static_cast<unsigned>(*scope);
  }
  return set;
}

using Accounts = std::optional<std::vector<std::int64_t>>;

Result<Accounts, Failed> readAccounts(const bj::object& body) {
  const bj::value* v = body.if_contains("accounts");
  if (v != nullptr && v->is_string() && v->as_string() == "all") return Accounts();
  if (v == nullptr || !v->is_array() || v->as_array().empty()) return fail(kAccountsText);
  std::vector<std::int64_t> ids;
  for (const bj::value& item : v->as_array()) {
    if (!item.is_int64() || item.as_int64() < 1) return fail(kAccountsText);
    if (std::find(ids.begin(), ids.end(), item.as_int64()) == ids.end())
      ids.push_back(item.as_int64());
  }
  return Accounts(std::move(ids));
}

Result<std::optional<TimePoint>, Failed> readExpiry(const bj::object& body, const TimePoint& now) {
  const bj::value* v = body.if_contains("expires_at");
  if (v == nullptr || v->is_null()) return std::optional<TimePoint>();
  const auto at = v->is_string() ? ParseRFC3339(v->as_string()) : std::nullopt;
  if (!at) return fail("expires_at must be RFC 3339 text");
  const bool future = at->unix_seconds > now.unix_seconds ||
                      (at->unix_seconds == now.unix_seconds && at->nanos > now.nanos);
  if (!future) return fail("expires_at must be in the future");
  return std::optional<TimePoint>(*at);
}

}  // namespace

Result<store::TokenCreate, TokenInputError> ReadTokenCreate(std::string_view body,
                                                            const TimePoint& now) {
  boost::system::error_code ec;
  const bj::value parsed = bj::parse(body, ec);
  if (ec || !parsed.is_object()) return fail("Invalid request body");
  const bj::object& o = parsed.as_object();
  store::TokenCreate c;
  auto name = readText(o, "name");
  if (!name) return name.error();
  if (*name == kFullAccessTokenName)
    return fail("name \"" + std::string(kFullAccessTokenName) +
                "\" is taken by the full-access token");
  c.name = std::move(*name);
  auto extension = readText(o, "extension_id");
  if (!extension) return extension.error();
  c.extension_id = std::move(*extension);
  auto scopes = readScopes(o);
  if (!scopes) return scopes.error();
  c.scopes = *scopes;
  auto accounts = readAccounts(o);
  if (!accounts) return accounts.error();
  c.accounts = std::move(*accounts);
  auto expiry = readExpiry(o, now);
  if (!expiry) return expiry.error();
  c.expires_at = *expiry;
  return c;
}

}  // namespace kvt::console_api
