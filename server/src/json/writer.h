#pragma once
// Compact JSON text in the exact form every answer uses: "<", ">", "&", U+2028 and U+2029
// escaped, invalid UTF-8 replaced by U+FFFD, commas placed by the writer.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/time_text.h"

namespace kvt::json {

class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(std::int64_t v);
  Writer& UInt(std::uint64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  Writer& Time(const TimePoint& t);  // RFC 3339 text
  // Key and value in one call.
  Writer& Member(std::string_view key, std::string_view s) { return Key(key).String(s); }
  Writer& Member(std::string_view key, const char* s) { return Key(key).String(s); }
  Writer& Member(std::string_view key, std::int64_t v) { return Key(key).Int(v); }
  Writer& Member(std::string_view key, int v) { return Key(key).Int(v); }
  Writer& Member(std::string_view key, bool v) { return Key(key).Bool(v); }
  Writer& Member(std::string_view key, const TimePoint& t) { return Key(key).Time(t); }

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

// Appends s as a JSON string literal (quotes included) with the escaping above.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace kvt::json
