#include <openssl/rand.h>

#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "mail/connection.h"
#include "mail/smtp_message.h"
#include "mail/smtp_reply.h"
#include "mail/smtp_service.h"
#include "platform/platform.h"

namespace kvt::mail {

namespace {

// One SMTP session over one connection: commands out, whole replies in.
class Session {
 public:
  explicit Session(Deadlines deadlines) : conn_(deadlines) {}

  Connection& conn() { return conn_; }

  // Bytes that came in the clear after the STARTTLS reply must not pass for replies over TLS
  // (RFC 3207 §4.2; the STARTTLS injection attack).
  void DiscardBuffered() { buffer_.clear(); }

  Result<SMTPReply> ReadReply() {
    while (true) {
      SMTPReplyParse p = parseSMTPReply(buffer_);
      if (p.state == SMTPReplyParse::State::complete) {
        buffer_.erase(0, p.used);
        return std::move(p.reply);
      }
      if (p.state == SMTPReplyParse::State::failed) return Error(p.error);
      char chunk[4096];
      Result<std::size_t> n = conn_.ReadSome(chunk, sizeof chunk);
      if (!n) return n.error();
      buffer_.append(chunk, *n);
    }
  }

  // Sends one command line and reads its reply; a reply outside the expected codes is an error
  // carrying the server's code and text. expect 25 accepts any of 250..259.
  Result<SMTPReply> Command(std::string_view line, int expect) {
    if (line.find_first_of("\r\n") != std::string_view::npos)
      return Error("command must not contain CR or LF");
    if (Status s = conn_.Write(std::string(line) + "\r\n")) return *s;
    return Expect(expect);
  }

  Result<SMTPReply> Expect(int expect) {
    Result<SMTPReply> r = ReadReply();
    if (!r) return r;
    int code = r->code;
    bool ok = expect < 100 ? code / 10 == expect : code == expect;
    if (!ok) return Error(r->Text());
    return r;
  }

  // EHLO, or HELO when the server refuses EHLO (RFC 5321 §3.2). A broken connection is not
  // retried with HELO.
  Result<SMTPReply> Hello() {
    if (Status s = conn_.Write("EHLO localhost\r\n")) return *s;
    Result<SMTPReply> r = ReadReply();
    if (!r) return r;
    if (r->code == 250) return r;
    return Command("HELO localhost", 250);
  }

 private:
  Connection conn_;
  std::string buffer_;
};

Error wrap(std::string_view prefix, const Error& cause) { return Error::Wrap(prefix, cause); }

// Opens the session (implicit TLS on 465, STARTTLS elsewhere) and authenticates with AUTH PLAIN.
// Returns the capabilities that the server advertised over TLS.
Result<SMTPReply> openAndAuthenticate(Session& s, const std::string& host, std::int64_t port,
                                      const std::string& user, const std::string& password) {
  SMTPReply caps;
  if (port == 465) {
    if (Status e = s.conn().Connect(host, port, true)) return wrap("failed to connect", *e);
    if (Result<SMTPReply> g = s.Expect(220); !g) return wrap("failed to create client", g.error());
    Result<SMTPReply> h = s.Hello();
    if (!h) return wrap("authentication failed", h.error());
    caps = std::move(*h);
  } else {
    if (Status e = s.conn().Connect(host, port, false)) return wrap("failed to connect", *e);
    if (Result<SMTPReply> g = s.Expect(220); !g) return wrap("failed to connect", g.error());
    // STARTTLS goes out whether or not it was advertised: nothing but the greeting commands is
    // ever sent in the clear.
    if (Result<SMTPReply> h = s.Hello(); !h) return wrap("failed to start TLS", h.error());
    if (Result<SMTPReply> r = s.Command("STARTTLS", 220); !r)
      return wrap("failed to start TLS", r.error());
    s.DiscardBuffered();
    if (Status e = s.conn().StartTLS()) return wrap("failed to start TLS", *e);
    Result<SMTPReply> h = s.Command("EHLO localhost", 250);
    if (!h) return wrap("failed to start TLS", h.error());
    caps = std::move(*h);
  }
  // RFC 4616: authzid, NUL, authcid, NUL, password; sent as the initial response (RFC 4954).
  std::string plain;
  plain += '\0';
  plain += user;
  plain += '\0';
  plain += password;
  if (Result<SMTPReply> a = s.Command("AUTH PLAIN " + encodeBase64(plain), 235); !a)
    return wrap("authentication failed", a.error());
  return caps;
}

TimePoint localNow() {
  const std::int64_t now = platform::Now().seconds;
  TimePoint t;
  t.unix_seconds = now;
  t.offset_seconds = platform::LocalOffsetSeconds(now);
  t.utc = false;
  return t;
}

std::string randomToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Uniqueness, not secrecy, is what a Message-ID needs.
    std::random_device rd;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the UTF-8 sequence at s[pos..]; returns its length, or 0 when it is not valid UTF-8.
std::size_t decodeUTF8(std::string_view s, std::size_t pos, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || pos + len > s.size()) return 0;
  cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char d = static_cast<unsigned char>(s[pos + i]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  return len;
}

std::string_view trimUnicodeSpace(std::string_view s) {
  char32_t cp = 0;
  while (!s.empty()) {
    std::size_t n = decodeUTF8(s, 0, cp);
    if (n == 0 || !isUnicodeSpace(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    std::size_t n = decodeUTF8(s, start, cp);
    if (n == 0 || start + n != s.size() || !isUnicodeSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

std::vector<std::string> parseRecipients(std::string_view to) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t comma = to.find(',', pos);
    std::string_view piece = trimUnicodeSpace(
        to.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

Status SMTPService::SendEmail(const std::string& host, std::int64_t port, const std::string& user,
                              const std::string& password, const SendEmailRequest& request) const {
  const std::string message = buildSMTPMessage(user, request, localNow(), randomToken());

  Session s(deadlines_);  // closes the connection on every way out
  Result<SMTPReply> caps = openAndAuthenticate(s, host, port, user, password);
  if (!caps) return caps.error();

  std::string mail = "MAIL FROM:<" + user + ">";
  if (caps->Advertises("8BITMIME")) mail += " BODY=8BITMIME";
  if (caps->Advertises("SMTPUTF8")) mail += " SMTPUTF8";
  if (Result<SMTPReply> r = s.Command(mail, 250); !r)
    return wrap("failed to set sender", r.error());

  for (const std::string& rcpt : parseRecipients(request.To)) {
    Result<SMTPReply> r = rcpt.find_first_of("\r\n") != std::string::npos
                              ? Result<SMTPReply>(Error("address must not contain CR or LF"))
                              : s.Command("RCPT TO:<" + rcpt + ">", 25);
    if (!r) return wrap("failed to set recipient " + rcpt, r.error());
  }

  if (Result<SMTPReply> r = s.Command("DATA", 354); !r)
    return wrap("failed to get data writer", r.error());
  if (Status e = s.conn().Write(dataTransparency(message)))
    return wrap("failed to write message", *e);
  if (Status e = s.conn().Write(".\r\n")) return wrap("failed to close writer", *e);
  if (Result<SMTPReply> r = s.Expect(250); !r) return wrap("failed to close writer", r.error());

  if (Result<SMTPReply> r = s.Command("QUIT", 221); !r) return r.error();
  return std::nullopt;
}

Status SMTPService::TestConnection(const std::string& host, std::int64_t port,
                                   const std::string& user, const std::string& password) const {
  Session s(deadlines_);
  Result<SMTPReply> caps = openAndAuthenticate(s, host, port, user, password);
  if (!caps) return caps.error();
  return std::nullopt;
}

}  // namespace kvt::mail
