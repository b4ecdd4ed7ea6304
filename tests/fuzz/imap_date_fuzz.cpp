// Date headers as IMAP envelopes carry them: any text reads as a time or as the zero time, and
// a time read back from the way the program writes mail dates is the same instant and zone.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "mail/imap/imap_date.h"
#include "mail/smtp/smtp_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kvt::TimePoint t = kvt::mail::imap::ParseEnvelopeDate(text);
  KVT_CHECK(t.nanos >= 0 && t.nanos <= 999999999);
  if (t.IsZero()) return 0;
  KVT_CHECK(t.offset_seconds > -100 * 3600 && t.offset_seconds < 100 * 3600);
  const auto again = kvt::mail::imap::ParseEnvelopeDate(kvt::mail::formatMailDate(t));
  KVT_CHECK(again.unix_seconds == t.unix_seconds && again.offset_seconds == t.offset_seconds);
  return 0;
}
