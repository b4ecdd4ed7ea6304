#include "mail/smtp/smtp_message.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "mail/mime/html_text.h"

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

namespace {

// A token of RFC 2045 §5.1: what a type or subtype may be made of.
bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// "type/subtype" in lower case, or application/octet-stream when it is not one.
std::string attachmentType(std::string_view type) {
  const std::size_t slash = type.find('/');
  bool valid = slash != std::string_view::npos && slash > 0 && slash + 1 < type.size();
  for (std::size_t i = 0; valid && i < type.size(); ++i)
    valid = i == slash || isTokenChar(type[i]);
  if (!valid) return "application/octet-stream";
  std::string out(type);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A name that may go out as a plain quoted parameter: printable ASCII without quotes or
// backslashes, short enough for one header line.
bool isPlainParameter(std::string_view value) {
  if (value.empty() || value.size() > 60) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F && c != '"' && c != '\\';
  });
}

// A parameter (name="value", or RFC 2231 name*0*=UTF-8''... continuations of percent-encoded
// UTF-8 when the value is not plain), each piece on a line of its own after "; ".
std::string parameter(std::string_view name, std::string_view value) {
  if (isPlainParameter(value)) return ";\r\n " + std::string(name) + "=\"" + std::string(value) + "\"";
  // RFC 2231 §7: attribute-char is a token char other than *, ' and %.
  std::vector<std::string> pieces(1);
  for (unsigned char c : value) {
    std::string code;
    if (isTokenChar(static_cast<char>(c)) && c != '*' && c != '\'' && c != '%') {
      code = static_cast<char>(c);
    } else {
      code = {'%', kHex[c >> 4], kHex[c & 15]};
    }
    if (pieces.back().size() + code.size() > 45) pieces.emplace_back();
    pieces.back() += code;
  }
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    out += ";\r\n " + std::string(name) + "*";
    if (pieces.size() > 1) out += std::to_string(i) + "*";
    out += "=";
    if (i == 0) out += "UTF-8''";
    out += pieces[i];
  }
  return out;
}

// Base64 in lines of 76 characters (RFC 2045 §6.8), each ended by CRLF.
std::string base64Lines(std::string_view bytes) {
  const std::string flat = encodeBase64(bytes);
  std::string out;
  out.reserve(flat.size() + flat.size() / 76 * 2 + 2);
  for (std::size_t i = 0; i < flat.size(); i += 76) {
    out.append(flat, i, 76);
    out += "\r\n";
  }
  return out;
}

// "Name" <address>, with the name as encoded words when it is not ASCII (RFC 2047 §5).
std::string fromField(std::string_view address, std::string_view name) {
  const std::string clean = withoutLineBreaks(name);
  if (clean.find_first_not_of(' ') == std::string::npos) return std::string(address);
  std::string shown;
  if (isASCII(clean)) {
    shown = "\"";
    for (char c : clean) {
      if (c == '"' || c == '\\') shown += '\\';
      shown += c;
    }
    shown += '"';
  } else {
    shown = encodeSubject(clean);
  }
  return shown + " <" + std::string(address) + ">";
}

// Message ids one to a line once the field grows long (RFC 5322 §2.2.3 folding).
std::string idList(std::string_view field, std::string_view ids) {
  std::string out(field);
  out += ":";
  std::size_t lineLength = out.size();
  std::size_t pos = 0;
  const std::string clean = withoutLineBreaks(ids);
  std::string_view rest = clean;
  while (pos < rest.size()) {
    const std::size_t start = rest.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    std::size_t end = rest.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view id = rest.substr(start, end - start);
    if (lineLength > field.size() + 1 && lineLength + 1 + id.size() > 78) {
      out += "\r\n";
      lineLength = 0;
    }
    out += ' ';
    out += id;
    lineLength += 1 + id.size();
    pos = end;
  }
  return out + "\r\n";
}

struct TextPart {
  std::string headers;  // Content-Type and, when encoded, Content-Transfer-Encoding
  std::string body;
};

// A UTF-8 text part; quoted-printable when the text needs it or holds the boundary text.
TextPart textPart(std::string_view subtype, std::string_view text, std::string_view boundary) {
  const bool qp = !isASCII(text) || hasLongLine(text) ||
                  (!boundary.empty() && text.find(boundary) != std::string_view::npos);
  TextPart part;
  part.headers = "Content-Type: text/" + std::string(subtype) + "; charset=\"UTF-8\"\r\n";
  if (qp) part.headers += "Content-Transfer-Encoding: quoted-printable\r\n";
  part.body = qp ? encodeQuotedPrintable(text) : std::string(text);
  return part;
}

void appendPart(std::string& msg, std::string_view boundary, const TextPart& part) {
  msg += "--";
  msg += boundary;
  msg += "\r\n";
  msg += part.headers;
  msg += "\r\n";
  msg += part.body;
  msg += "\r\n";
}

void closeParts(std::string& msg, std::string_view boundary) {
  msg += "--";
  msg += boundary;
  msg += "--\r\n";
}

// The text of a message or its first part: the body alone, or HTML with its plain version.
TextPart bodyPart(const SendEmailRequest& request, std::string_view idToken, bool inMultipart) {
  if (!request.HTML || !request.PlainAlternative)
    return textPart(request.HTML ? "html" : "plain", request.Body, inMultipart ? "=_" : "");
  const std::string boundary = "=_alt_" + std::string(idToken);
  TextPart alternative;
  alternative.headers =
      "Content-Type: multipart/alternative;\r\n boundary=\"" + boundary + "\"\r\n";
  appendPart(alternative.body, boundary,
             textPart("plain", withCRLF(HTMLToText(request.Body)), "=_"));
  appendPart(alternative.body, boundary, textPart("html", request.Body, "=_"));
  closeParts(alternative.body, boundary);
  return alternative;
}

}  // namespace

std::string buildSMTPMessage(std::string_view from, const SendEmailRequest& request,
                             const TimePoint& date, std::string_view idToken) {
  std::string_view domain =
      from.substr(from.rfind('@') == std::string_view::npos ? from.size() : from.rfind('@') + 1);
  if (domain.empty()) domain = "localhost";
  const bool mixed = !request.Attachments.empty();
  const bool multipart = mixed || (request.HTML && request.PlainAlternative);

  std::string msg;
  std::size_t attachmentBytes = 0;
  for (const MailAttachment& a : request.Attachments) attachmentBytes += a.Bytes.size();
  msg.reserve(request.Body.size() * (multipart ? 2 : 1) + attachmentBytes / 3 * 4 +
              attachmentBytes / 38 + 1024);
  msg += "From: ";
  msg += request.FromName.empty() ? std::string(from) : fromField(from, request.FromName);
  msg += "\r\nTo: " + withoutLineBreaks(request.To);
  if (!request.Cc.empty()) msg += "\r\nCc: " + withoutLineBreaks(request.Cc);
  msg += "\r\nSubject: " + encodeSubject(withoutLineBreaks(request.Subject)) + "\r\n";
  if (!request.InReplyTo.empty()) msg += idList("In-Reply-To", request.InReplyTo);
  if (!request.References.empty()) msg += idList("References", request.References);
  msg += "MIME-Version: 1.0\r\n";

  // The boundaries hold "=_", which neither quoted-printable nor base64 text can hold, and any
  // unencoded text part that holds it is sent quoted-printable instead.
  TextPart top = bodyPart(request, idToken, mixed);
  const std::string mixedBoundary = "=_mixed_" + std::string(idToken);
  if (mixed) {
    msg += "Content-Type: multipart/mixed;\r\n boundary=\"" + mixedBoundary + "\"\r\n";
  } else {
    msg += top.headers;
  }
  msg += "Date: " + formatMailDate(date) + "\r\n";
  msg += "Message-ID: <";
  msg += idToken;
  msg += "@";
  msg += domain;
  msg += ">\r\n\r\n";
  if (!mixed) {
    msg += top.body;
    return msg;
  }
  msg += "This is a multi-part message in MIME format.\r\n";
  appendPart(msg, mixedBoundary, top);
  for (const MailAttachment& a : request.Attachments) {
    const std::string name = a.Filename.empty() ? "attachment" : a.Filename;
    msg += "--" + mixedBoundary + "\r\n";
    msg += "Content-Type: " + attachmentType(a.ContentType) + parameter("name", name) + "\r\n";
    msg += "Content-Disposition: attachment" + parameter("filename", name) + "\r\n";
    msg += "Content-Transfer-Encoding: base64\r\n\r\n";
    msg += base64Lines(a.Bytes);
    // The line end before a delimiter belongs to it (RFC 2046 §5.1.1): an empty body needs one.
    if (a.Bytes.empty()) msg += "\r\n";
  }
  closeParts(msg, mixedBoundary);
  return msg;
}

std::string withCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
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
