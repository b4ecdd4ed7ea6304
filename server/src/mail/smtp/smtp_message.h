#pragma once
// The message text that SMTPService sends, and its DATA form (RFC 5321 §4.5.2). Pure functions.
#include <string>
#include <string_view>

#include "core/time_text.h"
#include "models/records.h"

namespace kvt::mail {

// The whole message: From, To, Cc (when given), Subject, In-Reply-To and References (when
// given), MIME-Version, Content-Type, then Content-Transfer-Encoding (only for a
// quoted-printable body), Date and Message-ID, the blank line and the body. Bcc is never
// written. CR and LF in header values become blanks; a non-ASCII Subject or From name is
// written as RFC 2047 encoded words; a text with non-ASCII bytes or lines over 998 octets is
// sent as quoted-printable. From is "Name" <from> when the request has a FromName.
// HTML with PlainAlternative is multipart/alternative (text made by HTMLToText, then the HTML);
// attachments make the message multipart/mixed: the text first, then each attachment in base64
// with its file name as a quoted parameter when it is short printable ASCII without quotes or
// backslashes, else in RFC 2231 form (percent-encoded UTF-8). date gives the instant and its
// zone offset; idToken is the random part of the Message-ID and of the MIME boundaries.
std::string buildSMTPMessage(std::string_view from, const SendEmailRequest& request,
                             const TimePoint& date, std::string_view idToken);

// RFC 5322 date: "Tue, 15 Dec 2026 13:03:22 +0100".
std::string formatMailDate(const TimePoint& date);

// "Subject: ..." value: unchanged when ASCII, else encoded words of UTF-8, folded so that the
// header line (with the 9 bytes of "Subject: ") stays within 78 octets.
std::string encodeSubject(std::string_view subject);

// Quoted-printable (RFC 2045 §6.7) with CRLF line ends and lines of at most 76 octets.
std::string encodeQuotedPrintable(std::string_view text);

// The text with every line end (CRLF, bare LF or bare CR) as CRLF: the form a message is stored
// in (IMAP APPEND).
std::string withCRLF(std::string_view text);

// The DATA form of a message: every line end (CRLF, bare LF or bare CR) as CRLF, a dot at the
// start of a line doubled, and a final CRLF when the text does not end with one. The closing
// ".\r\n" is not included.
std::string dataTransparency(std::string_view text);

// Standard base64 with padding (RFC 4648 §4).
std::string encodeBase64(std::string_view bytes);

}  // namespace kvt::mail
