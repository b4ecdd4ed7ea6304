// Mailbox names on the wire: RFC 3501 §5.1.3 modified UTF-7. Printable ASCII stands for itself
// ("&" as "&-"); any other run of characters is UTF-16BE in base64 with ',' for '/', without
// padding, between "&" and "-". Decoding accepts only the one form an encoder writes, so that a
// decoded name encodes back to the very name the server sent.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mail/mime/mime_walk.h"

namespace kvt::mail {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}

constexpr std::array<std::int8_t, 256> kValues = makeTable();

bool isDirect(char32_t c) { return c >= 0x20 && c <= 0x7E; }

// The code point that starts at s[i], advancing i; U+FFFD for a byte that starts no valid
// sequence (overlong forms, surrogates and values above U+10FFFF are not valid).
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  std::size_t length = lead < 0x80                   ? 1
                       : lead >= 0xC2 && lead < 0xE0 ? 2
                       : lead >= 0xE0 && lead < 0xF0 ? 3
                       : lead >= 0xF0 && lead < 0xF5 ? 4
                                                     : 0;
  if (length == 1) return s[i++];
  if (length == 0 || i + length > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
    ++i;
    return 0xFFFD;
  }
  i += length;
  return c;
}

void appendUTF8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Writes UTF-16 units as modified base64, keeping the bits of an unfinished sextet.
class Base64Writer {
 public:
  explicit Base64Writer(std::string& out) : out_(out) {}
  void unit(std::uint16_t u) {
    bits_ = (bits_ << 16) | u;
    count_ += 16;
    while (count_ >= 6) {
      count_ -= 6;
      out_.push_back(kAlphabet[(bits_ >> count_) & 0x3F]);
    }
  }
  void finish() {
    if (count_ > 0) out_.push_back(kAlphabet[(bits_ << (6 - count_)) & 0x3F]);
  }

 private:
  std::string& out_;
  std::uint32_t bits_ = 0;
  int count_ = 0;
};

// Decodes one base64 run (the text between "&" and "-") to UTF-8; empty when it is not the
// form an encoder writes.
std::optional<std::string> decodeRun(std::string_view run) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  char32_t highSurrogate = 0;
  for (char ch : run) {
    std::int8_t v = kValues[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    bits = ((bits << 6) | static_cast<std::uint32_t>(v)) & 0x3FFFFF;
    count += 6;
    if (count < 16) continue;
    count -= 16;
    char32_t u = (bits >> count) & 0xFFFF;
    if (highSurrogate != 0) {
      if (u < 0xDC00 || u >= 0xE000) return std::nullopt;
      appendUTF8(0x10000 + ((highSurrogate - 0xD800) << 10) + (u - 0xDC00), out);
      highSurrogate = 0;
    } else if (u >= 0xD800 && u < 0xDC00) {
      highSurrogate = u;
    } else if (u >= 0xDC00 && u < 0xE000) {
      return std::nullopt;
    } else if (isDirect(u)) {
      return std::nullopt;  // printable ASCII must stand for itself
    } else {
      appendUTF8(u, out);
    }
  }
  // Only the zero bits that complete the last sextet may be left over.
  if (highSurrogate != 0 || count >= 6 || (bits & ((1u << count) - 1)) != 0) return std::nullopt;
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::string EncodeMailboxName(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  std::size_t i = 0;
  while (i < utf8.size()) {
    std::size_t start = i;
    char32_t c = nextCodePoint(utf8, i);
    if (isDirect(c)) {
      out += c == '&' ? "&-" : std::string(1, static_cast<char>(c));
      continue;
    }
    out.push_back('&');
    Base64Writer writer(out);
    for (i = start; i < utf8.size();) {
      std::size_t before = i;
      c = nextCodePoint(utf8, i);
      if (isDirect(c)) {
        i = before;
        break;
      }
      if (c >= 0x10000) {
        writer.unit(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
        writer.unit(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
      } else {
        writer.unit(static_cast<std::uint16_t>(c));
      }
    }
    writer.finish();
    out.push_back('-');
  }
  return out;
}

std::optional<std::string> DecodeMailboxName(std::string_view wire) {
  std::string out;
  out.reserve(wire.size());
  bool afterRun = false;  // two runs side by side are one run split, which no encoder writes
  for (std::size_t i = 0; i < wire.size();) {
    char c = wire[i];
    if (!isDirect(static_cast<unsigned char>(c))) return std::nullopt;
    if (c != '&') {
      out.push_back(c);
      afterRun = false;
      ++i;
      continue;
    }
    std::size_t close = wire.find('-', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (close == i + 1) {
      out.push_back('&');
      afterRun = false;
    } else {
      if (afterRun) return std::nullopt;
      std::optional<std::string> run = decodeRun(wire.substr(i + 1, close - i - 1));
      if (!run) return std::nullopt;
      out += *run;
      afterRun = true;
    }
    i = close + 1;
  }
  return out;
}

}  // namespace kvt::mail
