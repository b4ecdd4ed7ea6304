/*
 * Checks the logging functions by catching what they really write. Single lines are captured from
 * stderr or stdout inside the process, the fatal case runs in a child process, and lines from
 * several threads go through a real pipe.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kvt {
namespace {

TEST(Log, LineCarriesTheDatePrefix) {
  ::testing::internal::CaptureStderr();
  LogLine("KVT Server running on http://127.0.0.10:8080");
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(
      out,
      std::regex(
          R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} KVT Server running on http://127\.0\.0\.10:8080\n)")))
      << out;
}

TEST(Log, StdoutLineHasNoPrefix) {
  ::testing::internal::CaptureStdout();
  WriteStdoutLine("Warning: x");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Warning: x\n");
}

TEST(LogDeathTest, FatalEndsWithStatusOne) {
  // LogFatal ends the process, so EXPECT_EXIT runs it in a child and matches that child's status
  // and stderr.
  EXPECT_EXIT(
      LogFatal("failed to open database: boom"), ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} failed to open database: boom\n$");
}

// Lines far longer than a pipe takes at once, written from several threads into a pipe,
// come out whole.
TEST(Log, ConcurrentLinesDoNotMix) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fds[1], STDOUT_FILENO), 0);
  // Stdout now is the write end, and a second open descriptor would keep the reader from ever
  // seeing end of file.
  close(fds[1]);

  constexpr int kThreads = 4, kLines = 50, kLength = 20000;
  std::string collected;
  // The reader must run before the writers: 4 * 50 * 20001 = 4000200 bytes overfill the pipe, and
  // the writers would block.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
      collected.append(buf, static_cast<std::size_t>(n));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Each thread repeats its own letter, so two different letters in one line reveal a mix.
      const std::string line(kLength, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) WriteStdoutLine(line);
    });
  }
  for (auto& w : writers) w.join();
  dup2(saved, STDOUT_FILENO);  // closes the pipe's last write end
  close(saved);
  reader.join();
  close(fds[0]);

  std::size_t lines = 0, start = 0;
  for (std::size_t nl; (nl = collected.find('\n', start)) != std::string::npos;
       start = nl + 1, ++lines) {
    const std::string_view line(collected.data() + start, nl - start);
    ASSERT_EQ(line.size(), static_cast<std::size_t>(kLength));
    ASSERT_EQ(line.find_first_not_of(line.front()), std::string_view::npos);
  }
  // Nothing may follow the last newline.
  EXPECT_EQ(start, collected.size());
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace kvt
