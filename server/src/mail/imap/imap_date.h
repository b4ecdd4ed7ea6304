#pragma once
// The Date header text that an IMAP envelope carries, read as a point in time.
#include <string_view>

#include "core/time_text.h"

namespace kvt::mail::imap {

// RFC 5322 §3.3 date-time, with the obsolete forms of §4.3 (two-digit years, zone names,
// no seconds, no weekday) and a trailing comment such as "(UTC)". The result keeps the zone
// offset that the text gave; an unreadable text gives the zero time.
TimePoint ParseEnvelopeDate(std::string_view text);

}  // namespace kvt::mail::imap
