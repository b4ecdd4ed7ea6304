// What the platform module does alike on every system.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "test_dir.h"

namespace kvt::platform {
namespace {

TEST(Charsets, ConvertsTheCharsetsMailUses) {
  struct Case {
    const char* charset;
    std::string bytes;
    std::optional<std::string> utf8;  // nullopt: invalid input
  };
  const Case cases[] = {
      {"ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"ISO_8859-1", "\xE9", "\xC3\xA9"},
      {"ISO-8859-2", "\xB1", "\xC4\x85"},                            // ą
      {"ISO-8859-15", "\xA4", "\xE2\x82\xAC"},                       // €
      {"WINDOWS-1252", "\x80", "\xE2\x82\xAC"},                      // €
      {"WINDOWS-1251", "\xCF\xF0\xE8", "\xD0\x9F\xD1\x80\xD0\xB8"},  // При
      {"KOI8-R", "\xF0\xD2\xC9", "\xD0\x9F\xD1\x80\xD0\xB8"},        // При
      {"SHIFT_JIS", "\x82\xA0", "\xE3\x81\x82"},                     // あ
      {"GB2312", "\xC4\xE3", "\xE4\xBD\xA0"},                        // 你
      {"BIG5", "\xA7\x41", "\xE4\xBD\xA0"},                          // 你
      {"UTF-8", "\xC3\xA9", "\xC3\xA9"},
      {"UTF-8", "\xFF", std::nullopt},
      {"UTF-8", "\xC3", std::nullopt},  // cut short
      {"US-ASCII", "plain", "plain"},
      {"UTF-16LE", std::string("h\0i\0", 4), "hi"},
      {"UTF-16BE", std::string("\0h\0i", 4), "hi"},
      {"ISO-8859-1", "", ""},
  };
  for (const Case& c : cases) {
    CharsetConverter converter(c.charset);
    ASSERT_TRUE(converter.ok()) << c.charset;
    EXPECT_EQ(converter.convert(c.bytes), c.utf8) << c.charset << " " << c.bytes;
  }
  EXPECT_FALSE(CharsetConverter("X-NO-SUCH-CHARSET").ok());
}

TEST(Time, CalendarsAgreeWithTheOffset) {
  // 2000-02-29 12:34:56 UTC, a Tuesday, day 59 of the year.
  const std::int64_t leapDay = 951827696;
  const std::tm utc = UTCCalendar(leapDay);
  EXPECT_EQ(utc.tm_year, 100);
  EXPECT_EQ(utc.tm_mon, 1);
  EXPECT_EQ(utc.tm_mday, 29);
  EXPECT_EQ(utc.tm_hour, 12);
  EXPECT_EQ(utc.tm_min, 34);
  EXPECT_EQ(utc.tm_sec, 56);
  EXPECT_EQ(utc.tm_wday, 2);
  EXPECT_EQ(utc.tm_yday, 59);

  for (std::int64_t t : {leapDay, std::int64_t{1751328000} /* July */, Now().seconds}) {
    const std::int32_t offset = LocalOffsetSeconds(t);
    EXPECT_LE(offset < 0 ? -offset : offset, 14 * 3600);
    const std::tm local = LocalCalendar(t);
    const std::tm shifted = UTCCalendar(t + offset);
    EXPECT_EQ(local.tm_year, shifted.tm_year);
    EXPECT_EQ(local.tm_yday, shifted.tm_yday);
    EXPECT_EQ(local.tm_hour, shifted.tm_hour);
    EXPECT_EQ(local.tm_min, shifted.tm_min);
  }

  const WallTime now = Now();
  EXPECT_GE(now.nanos, 0);
  EXPECT_LT(now.nanos, 1'000'000'000);
  const std::int64_t coarse = NowSecondsCoarse();
  EXPECT_LE(coarse < now.seconds ? now.seconds - coarse : coarse - now.seconds, 1);
}

TEST(Files, PrivateDirectoriesAndFiles) {
  TestDir dir;
  const std::string folder = dir / "db";
  EXPECT_FALSE(MakePrivateDirectory(folder));
  EXPECT_TRUE(IsDirectory(folder));
  EXPECT_EQ(MakePrivateDirectory(folder), std::errc::file_exists);

  const std::string file = dir / "db/kvt.db";
  EXPECT_FALSE(CreatePrivateFile(file));
  EXPECT_FALSE(IsDirectory(file));
  EXPECT_EQ(CreatePrivateFile(file), std::errc::file_exists);
  EXPECT_EQ(MakePrivateDirectory(dir / "db/kvt.db/below"), std::errc::not_a_directory);
  EXPECT_EQ(CreatePrivateFile(dir / "missing/kvt.db"), std::errc::no_such_file_or_directory);
}

TEST(Files, IdentityFollowsTheFileNotThePath) {
  TestDir dir;
  const std::string a = dir / "a.db", b = dir / "b.db";
  ASSERT_FALSE(CreatePrivateFile(a));
  ASSERT_FALSE(CreatePrivateFile(b));
  FileIdentity first, again, other, moved;
  ASSERT_FALSE(IdentifyFile(a, first));
  ASSERT_FALSE(IdentifyFile(a, again));
  ASSERT_FALSE(IdentifyFile(b, other));
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);

  std::filesystem::rename(PathFromUTF8(b), PathFromUTF8(a));  // a now leads to b's file
  ASSERT_FALSE(IdentifyFile(a, moved));
  EXPECT_EQ(moved, other);
  EXPECT_EQ(IdentifyFile(b, moved), std::errc::no_such_file_or_directory);
}

TEST(Files, NamesOutsideASCII) {
  TestDir dir;
  const std::string folder = dir /
                             "donn\xC3\xA9"
                             "es-\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87";  // données-ключ
  ASSERT_FALSE(MakePrivateDirectory(folder));
  const std::string file = folder + "/\xE2\x9C\x89 config.json";  // ✉
  {
    std::ofstream out(PathFromUTF8(file), std::ios::binary);
    out << "{\"x\":1}";
  }
  EXPECT_EQ(ReadWholeFile(file), std::optional<std::string>("{\"x\":1}"));
  EXPECT_EQ(PathToUTF8(PathFromUTF8(file)), file);
  FileIdentity id;
  EXPECT_FALSE(IdentifyFile(file, id));
  EXPECT_EQ(ReadWholeFile(folder), std::nullopt);  // a directory is no file
  EXPECT_EQ(ReadWholeFile(folder + "/missing"), std::nullopt);
}

// The key file's way of being written: whole under its name, or not at all.
TEST(Files, NewPrivateFilesAreWrittenWholeOnce) {
  TestDir dir;
  const std::string path = dir / "kvt.key";
  const std::string bytes("\x00\x01key\xFF", 6);
  EXPECT_FALSE(WriteNewPrivateFile(path, bytes));
  EXPECT_EQ(ReadWholeFile(path), bytes);
  EXPECT_EQ(WriteNewPrivateFile(path, "other"), std::errc::file_exists);
  EXPECT_EQ(ReadWholeFile(path), bytes);  // the first one stays
  EXPECT_EQ(WriteNewPrivateFile(dir / "missing/kvt.key", bytes),
            std::errc::no_such_file_or_directory);
  int entries = 0;  // no passing file left behind
  for (const auto& e : std::filesystem::directory_iterator(PathFromUTF8(dir / ""))) {
    EXPECT_EQ(PathToUTF8(e.path().filename()), "kvt.key");
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(Files, ProtectedSecretsOpenBack) {
  const std::string secrets[] = {std::string(32, '\x5A'), std::string("\x00\xFF\x10", 3), "x"};
  for (const auto& secret : secrets) {
    const auto stored = ProtectForUser(secret);
    ASSERT_TRUE(stored);
    EXPECT_EQ(UnprotectForUser(*stored), secret);
  }
}

TEST(Process, FiguresFollowTheProcess) {
  const ProcessFigures before = ReadProcessFigures();
  EXPECT_GE(before.threads, 1);
  EXPECT_GE(UsableCPUs(), 1);

  // A thread more, alive while the figures are read.
  std::atomic<bool> stop{false};
  std::thread extra([&] {
    while (!stop) std::this_thread::yield();
  });
  const ProcessFigures during = ReadProcessFigures();
  stop = true;
  extra.join();
  EXPECT_GE(during.threads, 2);

#ifdef KVT_SANITIZER_BUILD
  GTEST_SKIP() << "memory figures are not meaningful under sanitizers (their allocator is not "
                  "the system's)";
#endif
  // 32 MB more held in live allocations, in pieces and touched.
  std::vector<std::unique_ptr<char[]>> held;
  for (int i = 0; i < 32; ++i) {
    held.emplace_back(new char[1 << 20]);
    std::memset(held.back().get(), i, 1 << 20);
  }
  const ProcessFigures grown = ReadProcessFigures();
  EXPECT_GE(grown.heap_in_use, before.heap_in_use + (24u << 20));
  EXPECT_GE(grown.heap_from_system, 24u << 20);
}

}  // namespace
}  // namespace kvt::platform
