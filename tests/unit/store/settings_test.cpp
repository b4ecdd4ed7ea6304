// The settings store: the row's answers, its changes, and a missing row.
#include "store_fixture.h"

namespace kvt::store::testing {
namespace {

class SettingsStoreTest : public StoreTest {
 protected:
  SettingsStore& settings() { return stores_->Settings(); }
};

TEST_F(SettingsStoreTest, ChangesShowInTheAnswersAndTheGate) {
  auto s = run(settings().Get());
  ASSERT_TRUE(s);
  EXPECT_EQ((std::tuple(s->ID, s->Enabled, s->HasToken, s->Port)),
            std::tuple(1, false, false, 8081));

  struct Case {
    const char* name;
    APISettingsUpdate update;
    bool enabled;
    std::int64_t port;
  };
  const Case cases[] = {
      {"enable", {true, std::nullopt}, true, 8081},
      {"port only", {std::nullopt, -5}, true, -5},
      {"neither", {std::nullopt, std::nullopt}, true, -5},
      {"both", {false, 9000}, false, 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto updated = run(settings().Update(c.update));
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->Enabled, c.enabled);
    EXPECT_EQ(updated->Port, c.port);
  }

  ASSERT_FALSE(run(settings().SetToken("tok=")));
  EXPECT_EQ(*run(settings().Token()), "tok=");
  EXPECT_TRUE(run(settings().Get())->HasToken);
  auto gate = run(settings().ForGate());
  ASSERT_TRUE(gate);
  EXPECT_EQ(gate->token, "tok=");
  EXPECT_FALSE(gate->enabled);

  // Another program's change shows at once: nothing is cached.
  auto conn = other();
  ASSERT_FALSE(
      conn->ExecBatch("UPDATE api_settings SET enabled = 1, auth_token = '' WHERE id = 1"));
  gate = run(settings().ForGate());
  EXPECT_TRUE(gate->enabled);
  EXPECT_EQ(gate->token, "");
  EXPECT_FALSE(run(settings().Get())->HasToken);

  ASSERT_FALSE(run(settings().RevokeToken()));
  EXPECT_EQ(read("SELECT quote(auth_token) FROM api_settings"), Rows{"NULL"});
  EXPECT_EQ(*run(settings().Token()), "");
}

TEST_F(SettingsStoreTest, MissingRow) {
  auto conn = other();
  ASSERT_FALSE(conn->ExecBatch("DELETE FROM api_settings"));
  const auto got = run(settings().Get());
  const auto token = run(settings().Token());
  ASSERT_FALSE(got);
  ASSERT_FALSE(token);
  for (const Failure& f : {got.error(), token.error()}) {
    EXPECT_EQ(f.kind, ErrorKind::kDatabase);
    EXPECT_EQ(f.Text(), "sql: no rows in result set");
  }
  auto gate = run(settings().ForGate());
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().kind, ErrorKind::kNotFound);
  // Updates of no row are no failure; the re-read gives the empty record.
  auto updated = run(settings().Update({true, std::nullopt}));
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->ID, 0);
  EXPECT_TRUE(updated->CreatedAt.IsZero());
  EXPECT_FALSE(run(settings().SetToken("x")));
  EXPECT_FALSE(run(settings().RevokeToken()));
}

}  // namespace
}  // namespace kvt::store::testing
