#pragma once
// The date the message tests write: 2026-12-15 13:03:22 UTC, at +01:00.
#include "mail/smtp/smtp_message.h"

namespace kvt::mail {

inline TimePoint sampleDate() {
  TimePoint t;
  t.unix_seconds = 1797339802;
  t.offset_seconds = 3600;
  t.utc = false;
  return t;
}

}  // namespace kvt::mail
