#pragma once
// Console output: dated log lines on standard error, plain lines on standard output.
// Each line goes out in one write so that lines of concurrent requests never mix.
#include <string_view>

namespace kvt {

// "YYYY/MM/DD hh:mm:ss message\n" (local time) on standard error.
void LogLine(std::string_view message);
// LogLine, then ends the process with status 1.
[[noreturn]] void LogFatal(std::string_view message);
// line + "\n" on standard output.
void WriteStdoutLine(std::string_view line);

}  // namespace kvt
