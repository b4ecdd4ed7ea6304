#include "mail/smtp_message.h"

#include <cstdint>

namespace kvt::mail {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

std::string withoutLineBreaks(std::string_view value) {
  std::string out(value);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

bool isASCII(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// RFC 5322 §2.1.1: lines of at most 998 octets without the line end.
bool hasLongLine(std::string_view text) {
  std::size_t run = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      run = 0;
    } else if (++run > 998) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string encodeBase64(std::string_view bytes) {
  static constexpr char table[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  if (i + 1 == bytes.size()) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

namespace {

// Days since 1970-01-01 to a civil date (H. Hinnant's algorithm).
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

std::string twoDigits(unsigned v) {
  return {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
}

}  // namespace

std::string formatMailDate(const TimePoint& date) {
  static constexpr const char* days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t local = date.unix_seconds + date.offset_seconds;
  std::int64_t dayNumber = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  std::int64_t secs = local - dayNumber * 86400;
  std::int64_t year;
  unsigned month, day;
  civilFromDays(dayNumber, year, month, day);
  std::string out = days[((dayNumber % 7) + 7) % 7];
  // RFC 5322 §3.3: the year has at least four digits ("1" would read back as 2001).
  std::string yearText = std::to_string(year);
  if (year >= 0 && yearText.size() < 4) yearText.insert(0, 4 - yearText.size(), '0');
  out += ", " + std::to_string(day) + " " + months[month - 1] + " " + yearText + " ";
  out += twoDigits(static_cast<unsigned>(secs / 3600)) + ":" +
         twoDigits(static_cast<unsigned>(secs / 60 % 60)) + ":" +
         twoDigits(static_cast<unsigned>(secs % 60));
  std::int32_t off = date.offset_seconds;
  out += off < 0 ? " -" : " +";
  unsigned a = static_cast<unsigned>(off < 0 ? -off : off) / 60;
  out += twoDigits(a / 60) + twoDigits(a % 60);
  return out;
}

std::string encodeSubject(std::string_view subject) {
  if (isASCII(subject)) return std::string(subject);
  // "Subject: " (9) + "=?UTF-8?B?" (10) + 56 base64 chars + "?=" (2) = 77: 42 bytes a word,
  // cut before a UTF-8 continuation byte so no character is split across words (RFC 2047 §5).
  constexpr std::size_t kChunk = 42;
  std::string out;
  std::size_t pos = 0;
  while (pos < subject.size()) {
    std::size_t len = std::min(kChunk, subject.size() - pos);
    if (pos + len < subject.size()) {
      std::size_t back = 0;
      while (back < 3 && len - back > 1 &&
             (static_cast<unsigned char>(subject[pos + len - back]) & 0xC0) == 0x80)
        ++back;
      if ((static_cast<unsigned char>(subject[pos + len - back]) & 0xC0) != 0x80) len -= back;
    }
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + encodeBase64(subject.substr(pos, len)) + "?=";
    pos += len;
  }
  return out;
}

std::string encodeQuotedPrintable(std::string_view text) {
  std::string out;
  std::string line;  // the encoded current line
  auto put = [&](std::string_view piece) {
    // Soft line break (a trailing "=") keeps each line within 76 octets.
    if (line.size() + piece.size() > 75) {
      out += line;
      out += "=\r\n";
      line.clear();
    }
    line += piece;
  };
  auto endLine = [&] {
    // White space before a line end must be encoded or it may be dropped in transit.
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
      char ws = line.back();
      line.pop_back();
      put(ws == ' ' ? "=20" : "=09");
    }
    out += line;
    out += "\r\n";
    line.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      endLine();
    } else if ((c >= 33 && c <= 126 && c != '=') || c == ' ' || c == '\t') {
      put(std::string_view(reinterpret_cast<const char*>(&text[i]), 1));
    } else {
      char enc[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      put(std::string_view(enc, 3));
    }
  }
  if (!line.empty()) {
    if (line.back() == ' ' || line.back() == '\t') {
      char ws = line.back();
      line.pop_back();
      put(ws == ' ' ? "=20" : "=09");
    }
    out += line;
  }
  return out;
}

std::string buildSMTPMessage(std::string_view from, const SendEmailRequest& request,
                             const TimePoint& date, std::string_view idToken) {
  const bool qp = !isASCII(request.Body) || hasLongLine(request.Body);
  std::string_view domain =
      from.substr(from.rfind('@') == std::string_view::npos ? from.size() : from.rfind('@') + 1);
  if (domain.empty()) domain = "localhost";

  std::string msg;
  msg.reserve(request.Body.size() + 512);
  msg += "From: ";
  msg += from;
  msg += "\r\nTo: " + withoutLineBreaks(request.To);
  msg += "\r\nSubject: " + encodeSubject(withoutLineBreaks(request.Subject));
  msg += "\r\nMIME-Version: 1.0\r\n";
  msg += request.HTML ? "Content-Type: text/html; charset=\"UTF-8\"\r\n"
                      : "Content-Type: text/plain; charset=\"UTF-8\"\r\n";
  if (qp) msg += "Content-Transfer-Encoding: quoted-printable\r\n";
  msg += "Date: " + formatMailDate(date) + "\r\n";
  msg += "Message-ID: <";
  msg += idToken;
  msg += "@";
  msg += domain;
  msg += ">\r\n\r\n";
  msg += qp ? encodeQuotedPrintable(request.Body) : request.Body;
  return msg;
}

std::string dataTransparency(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 8);
  bool lineStart = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      // A bare CR counts as a line end too: some servers end lines there, and a dot after it
      // must not end the data early.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
      lineStart = true;
      continue;
    }
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = false;
  }
  if (!lineStart || text.empty()) out += "\r\n";
  return out;
}

}  // namespace kvt::mail
