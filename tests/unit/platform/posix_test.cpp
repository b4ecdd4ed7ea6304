// The POSIX side: owner-only modes and the opener's command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/platform.h"
#include "test_dir.h"

namespace kvt::platform {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(PosixFiles, OnlyTheOwnerGetsIn) {
  TestDir dir;
  ASSERT_FALSE(MakePrivateDirectory(dir / "db"));
  ASSERT_FALSE(CreatePrivateFile(dir / "db/kvt.db"));
  EXPECT_EQ(modeOf(dir / "db"), 0700u);
  EXPECT_EQ(modeOf(dir / "db/kvt.db"), 0600u);
}

// Here the key file holds the key itself: its mode is what keeps others out.
TEST(PosixFiles, KeyFilesAreTheOwnersAndHoldTheKey) {
  TestDir dir;
  const std::string key(32, '\x42');
  EXPECT_EQ(ProtectForUser(key), key);
  ASSERT_FALSE(WriteNewPrivateFile(dir / "kvt.key", *ProtectForUser(key)));
  EXPECT_EQ(modeOf(dir / "kvt.key"), 0600u);
}

TEST(PosixBrowser, OpenerCommand) {
  EXPECT_EQ(BrowserCommandLine("http://127.0.0.10:8080"), "xdg-open http://127.0.0.10:8080");
  EXPECT_STREQ(OSName(), "linux");
}

}  // namespace
}  // namespace kvt::platform
