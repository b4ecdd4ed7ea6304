// Where the data key lives: kvt.key made once and read back, a missing or unusable file, and
// sealing through the keyring.
#include "secrets/keyring.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/test_dir.h"

namespace kvt::secrets {
namespace {

using platform::TestDir;

constexpr Place kHere{"mail_accounts", 1};

std::string fileText(const std::string& path) { return platform::ReadWholeFile(path).value_or(""); }

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream(platform::PathFromUTF8(path), std::ios::binary) << bytes;
}

std::shared_ptr<Keyring> fromFile(const std::string& path, bool make_missing) {
  auto ring = Keyring::FromFile(path, make_missing);
  if (!ring) throw std::runtime_error(ring.error().Text());
  return *ring;
}

TEST(KeyFile, PathBesideTheDatabase) {
  struct Case {
    std::string db;
    std::string key;
  };
  const Case cases[] = {
      {"./db/kvt.db", "./db/kvt.key"}, {"/var/lib/kvt/x.sqlite", "/var/lib/kvt/kvt.key"},
      {"kvt.db", "kvt.key"},           {":memory:", ""},
      {"file:kvt.db?mode=memory", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyFilePathFor(c.db), c.key) << c.db;
}

TEST(KeyFile, MadeOnceThenReadBack) {
  TestDir dir;
  const std::string path = dir / "kvt.key";
  const auto first = fromFile(path, true);
  EXPECT_EQ(first->Problem(), std::nullopt);
  const std::string stored = fileText(path);
  ASSERT_FALSE(stored.empty());
  // A second start reads the same key: what the first sealed, it opens.
  const auto second = fromFile(path, true);
  EXPECT_EQ(fileText(path), stored);
  const auto sealed = first->Seal("pw", kHere);
  ASSERT_TRUE(sealed);
  const auto opened = second->Open(*sealed, kHere);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, "pw");
}

TEST(KeyFile, StartsAtOnceLeaveOneKey) {
  TestDir dir;
  const std::string path = dir / "kvt.key";
  std::vector<std::shared_ptr<Keyring>> rings(8);
  std::vector<std::thread> starts;
  for (auto& ring : rings) starts.emplace_back([&] { ring = fromFile(path, true); });
  for (auto& t : starts) t.join();
  const auto sealed = rings[0]->Seal("pw", kHere);
  ASSERT_TRUE(sealed);
  for (const auto& ring : rings) {
    const auto opened = ring->Open(*sealed, kHere);
    ASSERT_TRUE(opened) << opened.error().Text();
  }
  // No passing file is left beside it.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(platform::PathFromUTF8(dir / ""))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(KeyFile, PlainValuesPassThrough) {
  const auto ring = Keyring::WithKey(*DataKey::Random());
  EXPECT_EQ(*ring->Open("stored-in-the-clear", kHere), "stored-in-the-clear");
  EXPECT_EQ(*ring->Open("", kHere), "");
}

// A key file that is missing while sealed values exist, or cannot be used: nothing opens, the
// reason names the file, and the next seal makes a new key, keeping the old file aside.
TEST(KeyFile, MissingOrUnusable) {
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // nullopt: no file
    std::string problem;                  // after the path
    bool kept_aside;
  };
  const Case cases[] = {
      {"missing", std::nullopt, " is missing", false},
      {"too short", std::string(31, 'k'), " holds 31 bytes, not 32", true},
      {"too long", std::string(33, 'k'), " holds 33 bytes, not 32", true},
      {"empty", std::string(), " holds 0 bytes, not 32", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    const std::string path = dir / "kvt.key";
    const auto old = fromFile(path, true);
    const auto sealed_before = *old->Seal("old-pw", kHere);
    std::filesystem::remove(platform::PathFromUTF8(path));
    if (c.contents) writeFile(path, *c.contents);

    const auto ring = fromFile(path, false);
    EXPECT_EQ(ring->Problem(), path + c.problem);
    const auto opened = ring->Open(sealed_before, kHere);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Text(), path + c.problem);
    EXPECT_EQ(platform::ReadWholeFile(path), c.contents);  // nothing written yet

    // Entering the password again seals it with a new key.
    const auto sealed_again = ring->Seal("new-pw", kHere);
    ASSERT_TRUE(sealed_again) << sealed_again.error().Text();
    EXPECT_EQ(ring->Problem(), std::nullopt);
    EXPECT_EQ(*ring->Open(*sealed_again, kHere), "new-pw");
    EXPECT_EQ(*fromFile(path, false)->Open(*sealed_again, kHere), "new-pw");
    const auto still = ring->Open(sealed_before, kHere);
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().Text(), "the sealed value does not verify with this key");
    EXPECT_EQ(platform::ReadWholeFile(path + ".unusable"),
              c.kept_aside ? c.contents : std::nullopt);
  }
}

TEST(KeyFile, BroughtBackWhileRunning) {
  TestDir dir;
  const std::string path = dir / "kvt.key";
  const auto first = fromFile(path, true);
  const auto sealed = *first->Seal("pw", kHere);
  const std::string stored = fileText(path);
  std::filesystem::remove(platform::PathFromUTF8(path));
  const auto ring = fromFile(path, false);
  EXPECT_FALSE(ring->Open(sealed, kHere));
  writeFile(path, stored);
  const auto opened = ring->Open(sealed, kHere);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, "pw");
}

}  // namespace
}  // namespace kvt::secrets
