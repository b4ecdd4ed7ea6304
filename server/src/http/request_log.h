#pragma once
// The request log line on standard output:
// 2025/01/31 17:05:09 "GET http://host/target HTTP/1.1" from 127.0.0.1:50412 - 200 123B in 1.5ms
#include <chrono>
#include <cstddef>
#include <string>

#include "http/message.h"

namespace kvt::http {

// Appends the line after its date prefix, with the final line feed.
void AppendRequestLog(std::string& out, const Request& req, int status, std::size_t bytes,
                      std::chrono::nanoseconds elapsed);

// Writes the whole line, date prefix included, to standard output in one write.
void WriteRequestLog(const Request& req, int status, std::size_t bytes,
                     std::chrono::nanoseconds elapsed);

}  // namespace kvt::http
