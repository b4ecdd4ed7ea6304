#pragma once
#include <chrono>

namespace kvt::mail {

// How long a mail server may keep us waiting. Tests shorten them.
struct Deadlines {
  std::chrono::milliseconds connect{20000};  // TCP connect and TLS handshake
  std::chrono::milliseconds reply{60000};    // silence while waiting for a reply
};

}  // namespace kvt::mail
