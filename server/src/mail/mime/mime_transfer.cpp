// Removal of a transfer encoding (RFC 2045 §6), chunk by chunk. The whole-buffer decoders of
// mime_parts.h are this decoder fed once, so a part decoded as it arrives and the same part
// decoded at once always give the same bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/ascii.h"
#include "mail/mime/mime_parts.h"
#include "mail/mime/mime_walk.h"

namespace kvt::mail {
namespace {

bool isWSP(char c) { return c == ' ' || c == '\t'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr std::array<std::int8_t, 256> makeBase64Table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}

constexpr std::array<std::int8_t, 256> kBase64 = makeBase64Table();

// Decodes "=XX" escapes of text in which no escape is cut off; a malformed escape stays as sent.
void decodeEscapes(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    int hi = 0;
    int lo = 0;
    if (text[i] == '=' && i + 2 < text.size() && (hi = hexValue(text[i + 1])) >= 0 &&
        (lo = hexValue(text[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
}

// One whole line (without its "\n"): white space padding at its end dropped, "=" at its end a
// soft line break; `lineEnd` is written after it unless the break is soft.
void decodeLine(std::string_view line, std::string_view lineEnd, std::string& out) {
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
    if (!lineEnd.empty()) lineEnd = "\r\n";
  }
  while (!line.empty() && isWSP(line.back())) line.remove_suffix(1);
  bool soft = !line.empty() && line.back() == '=';
  if (soft) line.remove_suffix(1);
  decodeEscapes(line, out);
  if (!soft) out.append(lineEnd);
}

// How much of a line whose end has not arrived can be decoded now: not a white space run that
// may turn out to be padding at the line's end, a '\r' that may start the line end, nor an
// escape or soft break whose bytes are still to come.
std::size_t decodablePrefix(std::string_view partial) {
  std::size_t end = partial.size();
  if (end > 0 && partial[end - 1] == '\r') --end;
  while (end > 0 && isWSP(partial[end - 1])) --end;
  std::size_t i = 0;
  while (i < end) {
    if (partial[i] != '=') {
      ++i;
    } else if (i + 2 >= end) {
      return i;
    } else {
      i += hexValue(partial[i + 1]) >= 0 && hexValue(partial[i + 2]) >= 0 ? 3 : 1;
    }
  }
  return end;
}

}  // namespace

TransferDecoder::TransferDecoder(std::string_view encoding) : mode_(Mode::identity) {
  while (!encoding.empty() && isWSP(encoding.front())) encoding.remove_prefix(1);
  while (!encoding.empty() && isWSP(encoding.back())) encoding.remove_suffix(1);
  if (EqualsNoCase(encoding, "base64")) mode_ = Mode::base64;
  if (EqualsNoCase(encoding, "quoted-printable")) mode_ = Mode::quoted_printable;
}

void TransferDecoder::Feed(std::string_view chunk, std::string& out) {
  switch (mode_) {
    case Mode::identity:
      out.append(chunk);
      return;
    case Mode::base64:
      feedBase64(chunk, out);
      return;
    case Mode::quoted_printable:
      feedQuotedPrintable(chunk, out);
      return;
  }
}

void TransferDecoder::Finish(std::string& out) {
  // Base64 writes each byte once its bits are in; a lone sextet at the end makes no byte.
  if (mode_ == Mode::quoted_printable && !pending_.empty()) decodeLine(pending_, {}, out);
  pending_.clear();
}

std::size_t TransferDecoder::DecodedSizeAtMost(std::size_t encoded) const {
  return mode_ == Mode::base64 ? encoded / 4 * 3 + 3 : encoded;
}

void TransferDecoder::feedBase64(std::string_view chunk, std::string& out) {
  if (base64Ended_) return;
  // Bytes are written straight into room made for the most the chunk can give; the string
  // is cut to what was written at the end. The bit state stays in locals: stores through a
  // char pointer would otherwise make the compiler reload it for every byte.
  const std::size_t start = out.size();
  out.resize(start + DecodedSizeAtMost(chunk.size()));
  char* const first = out.data() + start;
  char* next = first;
  std::uint32_t bits = base64Bits_;
  int count = base64BitCount_;
  const auto* in = reinterpret_cast<const unsigned char*>(chunk.data());
  const auto* const end = in + chunk.size();
  while (in != end) {
    // Whole groups of four, the common case, three bytes at a time.
    if (count == 0 && end - in >= 4) {
      const int a = kBase64[in[0]], b = kBase64[in[1]], c = kBase64[in[2]], d = kBase64[in[3]];
      if ((a | b | c | d) >= 0) {
        const auto group = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        next[0] = static_cast<char>(group >> 16);
        next[1] = static_cast<char>(group >> 8 & 0xFF);
        next[2] = static_cast<char>(group & 0xFF);
        next += 3;
        in += 4;
        continue;
      }
    }
    const unsigned char ch = *in++;
    if (ch == '=') {
      base64Ended_ = true;
      break;
    }
    const std::int8_t v = kBase64[ch];
    if (v < 0) continue;  // line breaks and stray bytes (RFC 2045 §6.8)
    bits = ((bits << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    count += 6;
    if (count >= 8) {
      count -= 8;
      *next++ = static_cast<char>((bits >> count) & 0xFF);
    }
  }
  base64Bits_ = bits;
  base64BitCount_ = count;
  out.resize(start + static_cast<std::size_t>(next - first));
}

void TransferDecoder::feedQuotedPrintable(std::string_view chunk, std::string& out) {
  // The held bytes are at most a short line tail, so joining them with the chunk stays cheap.
  std::string joined;
  std::string_view text = chunk;
  if (!pending_.empty()) {
    joined = std::move(pending_);
    joined.append(chunk);
    text = joined;
  }
  std::size_t pos = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', pos)) {
    decodeLine(text.substr(pos, nl - pos), "\n", out);
    pos = nl + 1;
  }
  std::string_view partial = text.substr(pos);
  std::size_t ready = decodablePrefix(partial);
  decodeEscapes(partial.substr(0, ready), out);
  pending_ = std::string(partial.substr(ready));
}

std::string DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  TransferDecoder decoder("base64");
  decoder.Feed(text, out);
  decoder.Finish(out);
  return out;
}

std::string DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  TransferDecoder decoder("quoted-printable");
  decoder.Feed(text, out);
  decoder.Finish(out);
  return out;
}

}  // namespace kvt::mail
