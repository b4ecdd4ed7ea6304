/*
 * Stores extension tokens in api_tokens by digest and mirrors what a check needs in a map from
 * digest to grant. The constructor fills that map on the worker; Create and Revoke then change the
 * table first and the map second, within the same job. Find answers from the map without a worker
 * job, and MarkUsed uses a second map to thin out its writes. Once the constructor has returned,
 * both maps are touched under one mutex, since callers and worker jobs share them.
 */
#include "store/api_tokens.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <future>

#include "core/log.h"
#include "secrets/tokens.h"
#include "store/awaiting.h"

namespace kvt::store {

namespace {

using detail::RunOnWorker;

// Create and Find must pass the same purpose, since a candidate is found by making its digest
// again and looking that up.
constexpr std::string_view kDigestPurpose = "api token";
// last_used_at is written at most this often per token: a call does not wait on a write.
constexpr std::int64_t kLastUsedEverySeconds = 60;

// tokenFromRow reads these by position, so a change of order here needs the same change there. The
// constructor appends digest as column 9.
constexpr std::string_view kColumns =
    "id, name, extension_id, scopes, accounts, created_at, expires_at, last_used_at, last_four";

// "read,send" <-> the set.
std::string scopesText(ScopeSet set) {
  std::string out;
  for (const auto& name : ScopeNames(set)) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

// A name that ScopeNamed does not know adds nothing to the set. For "read,send" the first pass
// takes "read" and leaves "send"; the second finds no comma, takes the rest and empties text,
// which ends the loop.
ScopeSet scopesFrom(std::string_view text) {
  ScopeSet set = 0;
  while (!text.empty()) {
    const auto comma = text.find(',');
    if (const auto scope = ScopeNamed(text.substr(0, comma))) set |= static_cast<unsigned>(*scope);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return set;
}

// "all" or a JSON list of ids.
std::string accountsText(const std::optional<std::vector<std::int64_t>>& accounts) {
  // No list and an empty list differ: the first becomes "all", the second "[]". Ids 3 and 7 become
  // "[3,7]"; a size above 1 means that an id already follows the bracket.
  if (!accounts) return "all";
  std::string out = "[";
  for (const std::int64_t id : *accounts) {
    if (out.size() > 1) out += ',';
    out += std::to_string(id);
  }
  return out + "]";
}

// A list that does not read reaches no account.
std::optional<std::vector<std::int64_t>> accountsFrom(const std::string& text) {
  if (text == "all") return std::nullopt;
  std::vector<std::int64_t> ids;
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(text, ec);
  // The empty list and not nullopt, because nullopt would mean every account.
  if (ec || !parsed.is_array()) return ids;
  for (const auto& v : parsed.as_array()) {
    if (v.is_int64()) ids.push_back(v.as_int64());
  }
  return ids;
}

// A NULL column gives nullopt: no expiry, or never used.
std::optional<TimePoint> optionalTime(const db::Row& row, int col) {
  const auto text = row.OptText(col);
  if (!text) return std::nullopt;
  return ParseStoredTime(*text);
}

APIToken tokenFromRow(const db::Row& row) {
  APIToken t;
  t.ID = row.Int(0);
  t.Name = row.Text(1);
  t.ExtensionID = row.Text(2);
  t.Scopes = scopesFrom(row.Text(3));
  t.Accounts = accountsFrom(row.Text(4));
  t.CreatedAt = row.Time(5);
  t.ExpiresAt = optionalTime(row, 6);
  t.LastUsedAt = optionalTime(row, 7);
  t.LastFour = row.Text(8);
  return t;
}

// Shared and const: a caller that got the grant from Find can go on reading it after Revoke has
// dropped the map's entry.
std::shared_ptr<const TokenGrant> grantOf(const APIToken& t) {
  return std::make_shared<const TokenGrant>(
      TokenGrant{t.ID, t.Name, t.ExtensionID, t.Scopes, t.Accounts, t.ExpiresAt});
}

// A write that nobody waits for.
class DetachedJob final : public Job {
 public:
  // The work runs later on the worker, so whatever it captures by reference must outlive the run.
  // The constructor of the store waits for that; MarkUsed captures by value instead.
  explicit DetachedJob(std::function<void(db::Database&)> work) : work_(std::move(work)) {}
  void Run(db::Database& db) override { work_(db); }

 private:
  std::function<void(db::Database&)> work_;
};

}  // namespace

// The moment of expiry itself counts as expired. With an expiry at 100 s and 500 ns, 100 s and 499
// ns is still valid, while 100 s and 500 ns is not; nanoseconds matter only when the seconds are
// equal.
bool TokenGrant::ExpiredAt(const TimePoint& now) const {
  if (!expires_at) return false;
  if (now.unix_seconds != expires_at->unix_seconds)
    return now.unix_seconds > expires_at->unix_seconds;
  return now.nanos >= expires_at->nanos;
}

struct APITokenStore::Memory {
  // Guards both maps below.
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const TokenGrant>> by_digest;
  std::unordered_map<std::int64_t, std::int64_t> last_written;  // id -> unix seconds
};

APITokenStore::APITokenStore(Worker& worker, secrets::Keyring& keys)
    : worker_(worker), keys_(keys), memory_(std::make_unique<Memory>()) {
  // The job refers to this local promise, which is sound because the constructor does not return
  // before it is set. For the same reason the map is filled without the lock: nobody else has the
  // store yet.
  std::promise<void> loaded;
  worker_.Post(std::make_unique<DetachedJob>([this, &loaded](db::Database& db) {
    const Status st = db.Query("SELECT " + std::string(kColumns) + ", digest FROM api_tokens", {},
                               [&](const db::Row& row) -> Status {
                                 memory_->by_digest[row.Text(9)] = grantOf(tokenFromRow(row));
                                 return std::nullopt;
                               });
    // A failed read is logged and start goes on; tokens that were not loaded are not found.
    if (st) LogLine("Warning: the API tokens cannot be read: " + st->Text());
    loaded.set_value();
  }));
  loaded.get_future().wait();
}

// Defined here, where Memory is a complete type, as the unique_ptr needs for deleting it.
APITokenStore::~APITokenStore() = default;

Task<Outcome<APIToken>> APITokenStore::Create(TokenCreate create, std::string token) {
  using R = Outcome<APIToken>;
  return RunOnWorker<R>(
      worker_, [this, c = std::move(create), token = std::move(token)](db::Database& db) -> R {
        // The count, the account checks and the insert share one job, so that other jobs of the
        // worker do not come between them. With 99 rows the insert makes the hundredth; with 100
        // it is refused.
        std::int64_t count = 0;
        Status st =
            db.Query("SELECT COUNT(*) FROM api_tokens", {}, [&](const db::Row& row) -> Status {
              count = row.Int(0);
              return std::nullopt;
            });
        if (st) return DatabaseFailure(*st);
        if (count >= kMaxAPITokens)
          return Failure{ErrorKind::kInvalid, Error(std::string(kTokenLimitText))};
        // A token for every account has no list, so there is nothing to check.
        for (const std::int64_t id : c.accounts.value_or(std::vector<std::int64_t>{})) {
          bool exists = false;
          st = db.Query("SELECT 1 FROM mail_accounts WHERE id = ?", {id},
                        [&](const db::Row&) -> Status {
                          exists = true;
                          return std::nullopt;
                        });
          if (st) return DatabaseFailure(*st);
          if (!exists)
            return Failure{ErrorKind::kInvalid,
                           Error("accounts: no account with id " + std::to_string(id))};
        }
        // Made before the insert, so a failure here leaves no row behind.
        auto digest = keys_.Digest(kDigestPurpose, token);
        if (!digest)
          return DatabaseFailure(Error::Wrap("cannot make the token's digest", digest.error()));
        const db::Param expires =
            c.expires_at ? db::Param(FormatRFC3339(*c.expires_at)) : db::Param(nullptr);
        // Of the token itself only the last four characters are written: "abcdefgh" leaves "efgh".
        // The size test keeps the unsigned subtraction from wrapping on a shorter token.
        const auto inserted = db.Exec(
            "INSERT INTO api_tokens (name, extension_id, scopes, accounts, digest, last_four, "
            "expires_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
            {c.name, c.extension_id, scopesText(c.scopes), accountsText(c.accounts), *digest,
             token.substr(token.size() >= 4 ? token.size() - 4 : 0), expires});
        if (!inserted) return DatabaseFailure(inserted.error());
        // Read back because the insert does not set created_at, which the answer has to carry.
        std::optional<APIToken> made;
        st = db.Query("SELECT " + std::string(kColumns) + " FROM api_tokens WHERE id = ?",
                      {inserted->last_insert_id}, [&](const db::Row& row) -> Status {
                        made = tokenFromRow(row);
                        return std::nullopt;
                      });
        if (st) return DatabaseFailure(*st);
        if (!made) return NotFound(std::string(kTokenNotFoundText));
        // Only now can Find see the token, and it does so before the caller has the answer.
        std::lock_guard lock(memory_->mu);
        memory_->by_digest[std::move(*digest)] = grantOf(*made);
        return std::move(*made);
      });
}

Task<Outcome<std::vector<APIToken>>> APITokenStore::List() const {
  using R = Outcome<std::vector<APIToken>>;
  return RunOnWorker<R>(worker_, [](db::Database& db) -> R {
    std::vector<APIToken> tokens;
    const Status st = db.Query("SELECT " + std::string(kColumns) + " FROM api_tokens ORDER BY id",
                               {}, [&](const db::Row& row) -> Status {
                                 tokens.push_back(tokenFromRow(row));
                                 return std::nullopt;
                               });
    if (st) return DatabaseFailure(*st);
    return tokens;
  });
}

Task<StoreStatus> APITokenStore::Revoke(std::int64_t id) {
  return RunOnWorker<StoreStatus>(worker_, [this, id](db::Database& db) -> StoreStatus {
    const auto done = db.Exec("DELETE FROM api_tokens WHERE id = ?", {id});
    if (!done) return DatabaseFailure(done.error());
    // Out of memory before the answer: the next call with it is refused.
    std::lock_guard lock(memory_->mu);
    // The map is keyed by digest, so finding an id means going over its entries.
    std::erase_if(memory_->by_digest, [id](const auto& entry) { return entry.second->id == id; });
    memory_->last_written.erase(id);
    // Checked after the memory is cleared, so an id without a row leaves nothing there either.
    if (done->rows_affected == 0) return NotFound(std::string(kTokenNotFoundText));
    return std::nullopt;
  });
}

Task<Outcome<TokenUsage>> APITokenStore::Usage(int days) const {
  using R = Outcome<TokenUsage>;
  return RunOnWorker<R>(worker_, [days](db::Database& db) -> R {
    // For 3 days the recursion below yields n = 2, 1, 0, and the descending order puts the oldest
    // day first and today last.
    TokenUsage usage;
    // The local days as SQLite's clock and zone give them, so that the days and the counts
    // below agree.
    Status st = db.Query(
        "WITH RECURSIVE d(n) AS (SELECT ? - 1 UNION ALL SELECT n - 1 FROM d WHERE n > 0) "
        "SELECT date('now', 'localtime', '-' || n || ' days') FROM d ORDER BY n DESC",
        {static_cast<std::int64_t>(days)}, [&](const db::Row& row) -> Status {
          usage.days.push_back(row.Text(0));
          return std::nullopt;
        });
    if (st) return DatabaseFailure(*st);
    // One zero per day in both lists, so a token without calls still has a full row and the
    // indexed writes below stay in range.
    const TokenUsage::Counts zero{std::vector<std::int64_t>(usage.days.size()),
                                  std::vector<std::int64_t>(usage.days.size())};
    st = db.Query("SELECT id FROM api_tokens", {}, [&](const db::Row& row) -> Status {
      usage.by_token[row.Int(0)] = zero;
      return std::nullopt;
    });
    if (st) return DatabaseFailure(*st);
    // The next query needs a first day; front() of an empty vector is undefined.
    if (usage.days.empty()) return usage;
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < usage.days.size(); ++i) index[usage.days[i]] = i;
    // created_at is UTC: the first local day's midnight in UTC bounds the rows read.
    st = db.Query(
        "SELECT token_id, date(created_at, 'localtime'), SUM(response_status < 400), "
        "SUM(response_status >= 400) FROM audit_logs "
        "WHERE token_id IS NOT NULL AND created_at >= datetime(?, 'utc') GROUP BY 1, 2",
        {usage.days.front()}, [&](const db::Row& row) -> Status {
          const auto token = usage.by_token.find(row.Int(0));
          const auto day = index.find(row.Text(1));
          // The audit trail may still name a deleted token, or a day that began after the days
          // were listed; such rows are left out.
          if (token == usage.by_token.end() || day == index.end()) return std::nullopt;
          // A comparison in SQLite is 1 or 0, so its SUM counts the rows for which it holds.
          token->second.ok[day->second] = row.Int(2);
          token->second.refused[day->second] = row.Int(3);
          return std::nullopt;
        });
    if (st) return DatabaseFailure(*st);
    return usage;
  });
}

std::shared_ptr<const TokenGrant> APITokenStore::Find(std::string_view candidate) {
  {
    // The lock is released while the digest is made, so that other callers do not wait on that
    // work. The later lookup locks again and decides by what the map holds then.
    std::lock_guard lock(memory_->mu);
    if (memory_->by_digest.empty()) return nullptr;  // no digest to make
  }
  const auto digest = keys_.Digest(kDigestPurpose, candidate);
  if (!digest) return nullptr;
  std::lock_guard lock(memory_->mu);
  const auto found = memory_->by_digest.find(*digest);
  if (found == memory_->by_digest.end()) return nullptr;
  // The map found it by its digest; the bytes are compared once more in constant time.
  if (!secrets::SameSecret(found->first, *digest)) return nullptr;
  // Expiry is not looked at here; the caller has ExpiredAt for it.
  return found->second;
}

void APITokenStore::MarkUsed(std::int64_t id, const TimePoint& now) {
  {
    std::lock_guard lock(memory_->mu);
    // The first use since start has no entry yet and is written at once, whatever last_used_at
    // holds.
    const auto [at, fresh] = memory_->last_written.try_emplace(id, now.unix_seconds);
    if (!fresh) {
      // With a last write at 1000, a call at 1059 returns here, while one at 1060 writes and
      // becomes the new mark. The mark moves under the lock before the write is posted, so calls
      // arriving together post one write.
      if (now.unix_seconds - at->second < kLastUsedEverySeconds) return;
      at->second = now.unix_seconds;
    }
  }
  worker_.Post(std::make_unique<DetachedJob>([id,
                                              stamp = FormatRFC3339Seconds(now)](db::Database& db) {
    // If the token was revoked meanwhile, this matches no row and changes nothing.
    const auto done = db.Exec("UPDATE api_tokens SET last_used_at = ? WHERE id = ?", {stamp, id});
    if (!done) LogLine("Failed to record the use of an API token: " + done.error().Text());
  }));
}

}  // namespace kvt::store
