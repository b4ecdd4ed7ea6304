#pragma once
// The parts of a request target that the router and handlers use.
#include <string>
#include <string_view>

namespace kvt::http {

struct TargetParts {
  std::string raw_path;  // as sent
  std::string path;      // percent-decoded
  std::string query;     // as sent, without "?"
};

// Origin form ("/a%20b?x=1"), absolute form ("http://host/a?x=1") and "*". False for a target
// that is none of them or whose path has malformed percent escapes.
bool SplitTarget(std::string_view target, TargetParts& out);

}  // namespace kvt::http
