#include "mail/smtp/smtp_reply.h"

namespace kvt::mail {

namespace {

// Real replies stay far below these; the caps stop a peer that never ends a line or a reply.
constexpr std::size_t kMaxLine = 8192;
constexpr std::size_t kMaxReply = 65536;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string printable(std::string_view line) {
  std::string out;
  for (char c : line.substr(0, 80))
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (line.size() > 80) out += "...";
  return out;
}

}  // namespace

std::string SMTPReply::Text() const {
  std::string text = std::to_string(code);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  if (!joined.empty()) text += ' ' + joined;
  return text;
}

bool SMTPReply::Advertises(std::string_view keyword) const {
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view word = line.substr(0, line.find(' '));
    if (word.size() != keyword.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < word.size() && same; ++k) {
      char a = word[k], b = keyword[k];
      if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
      if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
      same = a == b;
    }
    if (same) return true;
  }
  return false;
}

SMTPReplyParse parseSMTPReply(std::string_view bytes) {
  SMTPReplyParse out;
  std::size_t pos = 0;
  while (true) {
    std::size_t lf = bytes.find('\n', pos);
    if (lf == std::string_view::npos) {
      if (bytes.size() - pos > kMaxLine || bytes.size() > kMaxReply) {
        out.state = SMTPReplyParse::State::failed;
        out.error = "reply too long";
      }
      return out;  // needMore
    }
    std::string_view line = bytes.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = lf + 1;
    if (line.size() > kMaxLine || pos > kMaxReply) {
      out = {};
      out.state = SMTPReplyParse::State::failed;
      out.error = "reply too long";
      return out;
    }
    if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2]) ||
        line[0] < '1' || line[0] > '5' || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      out = {};
      out.state = SMTPReplyParse::State::failed;
      out.error = "malformed reply: " + printable(line);
      return out;
    }
    int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (!out.reply.lines.empty() && code != out.reply.code) {
      out = {};
      out.state = SMTPReplyParse::State::failed;
      out.error = "malformed reply: code changed within a reply: " + printable(line);
      return out;
    }
    out.reply.code = code;
    out.reply.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view());
    if (line.size() == 3 || line[3] == ' ') {
      out.state = SMTPReplyParse::State::complete;
      out.used = pos;
      return out;
    }
  }
}

}  // namespace kvt::mail
