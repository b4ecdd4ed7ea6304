#pragma once
#include <chrono>

namespace kvt::mail {

// How long a mail server may keep us waiting. Tests shorten them.
struct Deadlines {
  std::chrono::milliseconds connect{20000};  // TCP connect (name resolution included) and TLS handshake
  std::chrono::milliseconds reply{60000};    // each wait for a reply
  std::chrono::milliseconds total{120000};   // the whole operation; extended only in proportion to the bytes of a large message that keep arriving
};

}  // namespace kvt::mail
