#pragma once
// Takes a raw message apart into its plain-text and HTML bodies, decoded to UTF-8.
// Pure and total: every malformed input degrades to a fallback.
#include <string>
#include <string_view>

namespace kvt::mail {

struct MessageBodies {
  std::string text;
  std::string html;
};

MessageBodies parseMIMEMessage(std::string_view raw);

}  // namespace kvt::mail
