#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "core/time_text.h"

namespace kvt {

namespace {

std::mutex& writeMutex() {
  static std::mutex m;
  return m;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing console
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One write per line; the lock keeps a line that a pipe takes in pieces (longer than
// PIPE_BUF) whole against the other threads of the process.
void writeLine(int fd, std::string_view line) {
  std::lock_guard lock(writeMutex());
  writeAll(fd, line);
}

}  // namespace

void LogLine(std::string_view message) {
  std::string line = LogTimestampPrefix();
  line.append(message);
  line += '\n';
  writeLine(STDERR_FILENO, line);
}

void LogFatal(std::string_view message) {
  LogLine(message);
  _exit(1);
}

void WriteStdoutLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text += '\n';
  writeLine(STDOUT_FILENO, text);
}

}  // namespace kvt
