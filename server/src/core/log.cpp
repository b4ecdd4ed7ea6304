#include "core/log.h"

#include <mutex>
#include <string>

#include "core/time_text.h"
#include "platform/platform.h"

namespace kvt {

namespace {

std::mutex& writeMutex() {
  static std::mutex m;
  return m;
}

// One write per line; the lock keeps a line that a pipe takes in pieces (longer than
// PIPE_BUF) whole against the other threads of the process.
void writeLine(platform::Stream stream, std::string_view line) {
  std::lock_guard lock(writeMutex());
  platform::WriteAll(stream, line);
}

}  // namespace

void LogLine(std::string_view message) {
  std::string line = LogTimestampPrefix();
  line.append(message);
  line += '\n';
  writeLine(platform::Stream::Err, line);
}

void LogFatal(std::string_view message) {
  LogLine(message);
  platform::ExitNow(1);
}

void WriteStdoutLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text += '\n';
  writeLine(platform::Stream::Out, text);
}

}  // namespace kvt
