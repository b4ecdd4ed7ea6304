#pragma once
// The table api_tokens: tokens made for one browser extension each. Only each token's keyed
// digest is stored. The public API's gate finds a token in memory: the records it needs are
// read once at start and changed by this store's own writes, so a call pays no extra trip to
// the database for its token.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/task.h"
#include "core/time_text.h"
#include "models/api_token.h"
#include "secrets/keyring.h"
#include "store/errors.h"

namespace kvt::store {

class Worker;

inline constexpr std::int64_t kMaxAPITokens = 100;
inline constexpr std::string_view kTokenLimitText =
    "at most 100 tokens may exist; revoke one first";
inline constexpr std::string_view kTokenNotFoundText = "token not found";

// What the gate needs of an extension token. A deleted account leaves the stored lists at once
// (a trigger) but may stay in these until the next start: account ids are never used again, so
// the token reaches no account through it either way.
struct TokenGrant {
  std::int64_t id = 0;
  std::string name;
  std::string extension_id;
  ScopeSet scopes = 0;
  std::optional<std::vector<std::int64_t>> accounts;  // nullopt: every account
  std::optional<TimePoint> expires_at;

  bool ExpiredAt(const TimePoint& now) const;
};

// A new token's record, its inputs checked by the caller.
struct TokenCreate {
  std::string name;
  std::string extension_id;
  ScopeSet scopes = 0;
  std::optional<std::vector<std::int64_t>> accounts;
  std::optional<TimePoint> expires_at;
};

// Calls per local day of each token, from the audit trail.
struct TokenUsage {
  std::vector<std::string> days;  // "YYYY-MM-DD", oldest first, today last
  struct Counts {
    std::vector<std::int64_t> ok;       // per day: status below 400
    std::vector<std::int64_t> refused;  // per day: status 400 and above
  };
  std::map<std::int64_t, Counts> by_token;  // every existing token, by id
};

class APITokenStore {
 public:
  // Reads the tokens the gate finds; waits until the worker has read them.
  APITokenStore(Worker& worker, secrets::Keyring& keys);
  ~APITokenStore();

  // Stores the digest of token with the record. kInvalid with kTokenLimitText beyond
  // kMaxAPITokens, or "accounts: no account with id N" for an account that does not exist.
  Task<Outcome<APIToken>> Create(TokenCreate create, std::string token);
  // Oldest first.
  Task<Outcome<std::vector<APIToken>>> List() const;
  // Refused from the next call on. kNotFound with kTokenNotFoundText.
  Task<StoreStatus> Revoke(std::int64_t id);
  // The last `days` local days, today included.
  Task<Outcome<TokenUsage>> Usage(int days) const;

  // The token whose digest is that of candidate; nullopt for none (or when no digest can be
  // made). Reads memory alone.
  std::shared_ptr<const TokenGrant> Find(std::string_view candidate);
  // A call of the token at now: last_used_at is written when the last write is a minute old or
  // more, without waiting for it.
  void MarkUsed(std::int64_t id, const TimePoint& now);

 private:
  struct Memory;
  Worker& worker_;
  secrets::Keyring& keys_;
  std::unique_ptr<Memory> memory_;
};

}  // namespace kvt::store
