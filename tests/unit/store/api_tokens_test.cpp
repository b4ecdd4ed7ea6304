// The token store: what it keeps (a digest, never the token), what the gate finds in memory,
// revocation, the limit, accounts that go, and the calls per day.
#include "store/api_tokens.h"

#include "secrets/tokens.h"
#include "store_fixture.h"

namespace kvt::store::testing {
namespace {

class APITokenStoreTest : public StoreTest {
 protected:
  APITokenStore& tokens() { return stores_->APITokens(); }

  std::int64_t account(const std::string& email) {
    MailAccountCreate a;
    a.Name = "n";
    a.IMAPHost = "imap.example.test";
    a.IMAPPort = 993;
    a.Email = email;
    a.AppPassword = "pw";
    auto made = run(stores_->Accounts().Create(a));
    EXPECT_TRUE(made);
    return made->ID;
  }

  static TokenCreate create(std::string name,
                            std::optional<std::vector<std::int64_t>> accounts = std::nullopt) {
    TokenCreate c;
    c.name = std::move(name);
    c.extension_id = "ext";
    c.scopes = static_cast<unsigned>(TokenScope::kRead);
    c.accounts = std::move(accounts);
    return c;
  }

  // A fresh random token, as the console makes them.
  static std::string secret() { return *secrets::RandomToken(32); }
};

TEST_F(APITokenStoreTest, KeepsADigestAndFindsTheTokenByIt) {
  const std::string token = secret();
  auto made = run(tokens().Create(create("Reader"), token));
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->LastFour, token.substr(40));
  EXPECT_EQ(ScopeNames(made->Scopes), std::vector<std::string>{"read"});
  EXPECT_FALSE(made->Accounts.has_value());

  const auto stored = read("SELECT digest, last_four, scopes, accounts FROM api_tokens");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].find(token), std::string::npos) << "the token itself is stored";
  EXPECT_EQ(stored[0].substr(64), "|" + token.substr(40) + "|read|all");

  const auto grant = tokens().Find(token);
  ASSERT_NE(grant, nullptr);
  EXPECT_EQ(grant->name, "Reader");
  EXPECT_EQ(tokens().Find(token.substr(0, 43)), nullptr);
  EXPECT_EQ(tokens().Find(secret()), nullptr);

  // A new start reads the tokens again.
  Open(StoreOptions{});
  EXPECT_EQ(tokens().Find(token), nullptr) << "another data key: the digest differs";
}

TEST_F(APITokenStoreTest, ANewStartFindsTheTokensMadeBefore) {
  auto keys = secrets::Keyring::WithKey(*secrets::DataKey::Random());
  Open(StoreOptions{.keyring = keys});
  const std::string token = secret();
  ASSERT_TRUE(run(tokens().Create(create("Kept", std::vector<std::int64_t>{}), token)));
  Open(StoreOptions{.keyring = keys});
  const auto grant = tokens().Find(token);
  ASSERT_NE(grant, nullptr);
  EXPECT_EQ(grant->name, "Kept");
  EXPECT_EQ(grant->accounts, std::vector<std::int64_t>{});
}

TEST_F(APITokenStoreTest, RevokedTokensAreNotFoundAtOnce) {
  const std::string token = secret();
  auto made = run(tokens().Create(create("Gone"), token));
  ASSERT_TRUE(made);
  EXPECT_FALSE(run(tokens().Revoke(made->ID)));
  EXPECT_EQ(tokens().Find(token), nullptr);
  const auto again = run(tokens().Revoke(made->ID));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, ErrorKind::kNotFound);
  EXPECT_EQ(again->Text(), "token not found");
  EXPECT_TRUE(run(tokens().List())->empty());
}

TEST_F(APITokenStoreTest, RefusesUnknownAccountsAndTheHundredAndFirstToken) {
  const std::int64_t a = account("a@example.test");
  auto refused = run(tokens().Create(create("x", std::vector<std::int64_t>{a, a + 6}), secret()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::kInvalid);
  EXPECT_EQ(refused.error().Text(), "accounts: no account with id " + std::to_string(a + 6));

  for (int i = 0; i < kMaxAPITokens; ++i)
    ASSERT_TRUE(run(tokens().Create(create("t" + std::to_string(i)), secret())));
  const std::string extra = secret();
  refused = run(tokens().Create(create("one too many"), extra));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::kInvalid);
  EXPECT_EQ(refused.error().Text(), "at most 100 tokens may exist; revoke one first");
  EXPECT_EQ(tokens().Find(extra), nullptr);
  EXPECT_EQ(run(tokens().List())->size(), 100u);
}

TEST_F(APITokenStoreTest, ADeletedAccountLeavesEveryList) {
  const std::int64_t a = account("a@example.test");
  const std::int64_t b = account("b@example.test");
  ASSERT_TRUE(run(tokens().Create(create("both", std::vector<std::int64_t>{a, b}), secret())));
  ASSERT_TRUE(run(tokens().Create(create("all"), secret())));
  ASSERT_FALSE(run(stores_->Accounts().Delete(a)));
  const auto listed = run(tokens().List());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Accounts, std::vector<std::int64_t>{b});
  EXPECT_FALSE((*listed)[1].Accounts.has_value());
}

TEST_F(APITokenStoreTest, LastUseIsWrittenAtMostOnceAMinute) {
  auto made = run(tokens().Create(create("Used"), secret()));
  ASSERT_TRUE(made);
  const TimePoint t0{.unix_seconds = 1740834309};
  tokens().MarkUsed(made->ID, t0);
  tokens().MarkUsed(made->ID, TimePoint{.unix_seconds = t0.unix_seconds + 59});
  // Jobs run in order: once the list is read, the writes before it are done.
  EXPECT_EQ(FormatRFC3339(*run(tokens().List())->at(0).LastUsedAt), "2025-03-01T13:05:09Z");
  tokens().MarkUsed(made->ID, TimePoint{.unix_seconds = t0.unix_seconds + 60});
  EXPECT_EQ(FormatRFC3339(*run(tokens().List())->at(0).LastUsedAt), "2025-03-01T13:06:09Z");
}

TEST_F(APITokenStoreTest, UsageCountsCallsPerLocalDay) {
  auto one = run(tokens().Create(create("one"), secret()));
  auto two = run(tokens().Create(create("two"), secret()));
  ASSERT_TRUE(one && two);
  const std::string id1 = std::to_string(one->ID);
  auto conn = other();
  // Rows of today, of 13 and 14 days ago, of no token, and of a revoked token (id 999).
  ASSERT_FALSE(conn->ExecBatch(
      "INSERT INTO audit_logs (endpoint, method, response_status, token_id, created_at) VALUES "
      "('/api/mails', 'GET', 200, " +
      id1 +
      ", datetime('now')),"
      "('/api/mails', 'GET', 200, " +
      id1 +
      ", datetime('now')),"
      "('/api/mails', 'GET', 403, " +
      id1 +
      ", datetime('now')),"
      "('/api/mails', 'GET', 399, " +
      id1 +
      ", datetime('now', 'localtime', 'start of day', "
      "'-13 days', 'utc')),"
      "('/api/mails', 'GET', 200, " +
      id1 +
      ", datetime('now', 'localtime', 'start of day', "
      "'-13 days', '-1 seconds', 'utc')),"
      "('/api/mails', 'GET', 200, NULL, datetime('now')),"
      "('/api/mails', 'GET', 200, 999, datetime('now'))"));
  const auto usage = run(tokens().Usage(14));
  ASSERT_TRUE(usage) << usage.error().Text();
  ASSERT_EQ(usage->days.size(), 14u);
  EXPECT_EQ(usage->days.back(), read("SELECT date('now', 'localtime')")[0]);
  EXPECT_LT(usage->days.front(), usage->days.back());
  ASSERT_EQ(usage->by_token.size(), 2u);
  const auto& counts = usage->by_token.at(one->ID);
  std::vector<std::int64_t> ok(14), refused(14);
  ok[0] = 1;
  ok[13] = 2;
  refused[13] = 1;
  EXPECT_EQ(counts.ok, ok);
  EXPECT_EQ(counts.refused, refused);
  EXPECT_EQ(usage->by_token.at(two->ID).ok, std::vector<std::int64_t>(14));
}

}  // namespace
}  // namespace kvt::store::testing
