// Charset conversion, and RFC 2047 encoded words.
#include "mail/mime/encoded_words.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/mime/mime_parts.h"
#include "platform/platform.h"

namespace kvt::mail {
namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The charset as iconv should see it, or empty when the name cannot be a charset. Suffixes such
// as "//IGNORE" change iconv's behaviour, so '/' and anything unusual is refused.
std::string iconvName(std::string_view charset) {
  while (!charset.empty() && isSpace(charset.front())) charset.remove_prefix(1);
  while (!charset.empty() && isSpace(charset.back())) charset.remove_suffix(1);
  if (charset.size() > 64) return {};
  std::string name;
  for (char c : charset) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == ':' || c == '+';
    if (!ok) return {};
    name.push_back(upper(c));
  }
  return name;
}

bool isUTF8Compatible(const std::string& name) {
  return name == "UTF-8" || name == "UTF8" || name == "US-ASCII" || name == "ASCII";
}

using Converter = platform::CharsetConverter;

// ---------------------------------------------------------------------------------------------
// Encoded words: "=?" charset ["*" language] "?" ("B" | "Q") "?" text "?=" (RFC 2047 §2, RFC 2231
// §5)

struct Word {
  std::size_t begin;  // the word's place in the value
  std::size_t end;
  std::string charset;  // as iconv names it
  std::string bytes;    // the text with its B or Q encoding removed
  std::optional<std::string> decoded;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

std::optional<std::string> decodeB(std::string_view text) {
  std::size_t data = text.size();
  while (data > 0 && text[data - 1] == '=') --data;
  if (text.size() - data > 2 || data % 4 == 1) return std::nullopt;
  for (std::size_t i = 0; i < data; ++i) {
    if (!isBase64Char(text[i])) return std::nullopt;
  }
  return DecodeBase64(text);
}

std::optional<std::string> decodeQ(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      out.push_back(' ');  // RFC 2047 §4.2
    } else if (c == '=') {
      if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Reads the encoded word that starts at `at` ("=?"), or nothing when it is malformed.
std::optional<Word> readWord(std::string_view s, std::size_t at) {
  std::size_t q1 = s.find('?', at + 2);
  if (q1 == std::string_view::npos || q1 + 3 > s.size() || s[q1 + 2] != '?') return std::nullopt;
  std::string_view charset = s.substr(at + 2, q1 - at - 2);
  charset = charset.substr(0, charset.find('*'));  // drop the language
  char encoding = upper(s[q1 + 1]);
  if (encoding != 'B' && encoding != 'Q') return std::nullopt;
  std::size_t textStart = q1 + 3;
  // The text holds no '?', so its first '?' must open the closing "?=". Looking no further
  // keeps a value full of broken words linear to scan.
  std::size_t close = s.find('?', textStart);
  if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != '=') {
    return std::nullopt;
  }
  std::string_view text = s.substr(textStart, close - textStart);
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127) {
      return std::nullopt;
    }
  }
  Word w{at, close + 2, iconvName(charset), {}, std::nullopt};
  if (w.charset.empty()) return std::nullopt;
  std::optional<std::string> bytes = encoding == 'B' ? decodeB(text) : decodeQ(text);
  if (!bytes) return std::nullopt;
  w.bytes = std::move(*bytes);
  return w;
}

bool onlySpace(std::string_view s) {
  for (char c : s) {
    if (!isSpace(c)) return false;
  }
  return true;
}

std::optional<std::string> convertWord(const std::string& charset, std::string_view bytes) {
  if (isUTF8Compatible(charset)) return std::string(bytes);
  Converter c(charset);
  if (!c.ok()) return std::nullopt;
  return c.convert(bytes);
}

// Decodes words that sit next to each other in one charset together, since mailers split a
// multi-byte character between two words; when the whole run does not convert, each word on
// its own.
void decodeRun(std::vector<Word>& words, std::size_t first, std::size_t last) {
  if (last - first > 1) {
    std::string joined;
    for (std::size_t i = first; i < last; ++i) joined += words[i].bytes;
    if (std::optional<std::string> all = convertWord(words[first].charset, joined)) {
      words[first].decoded = std::move(all);
      for (std::size_t i = first + 1; i < last; ++i) words[i].decoded = std::string();
      return;
    }
  }
  for (std::size_t i = first; i < last; ++i) {
    words[i].decoded = convertWord(words[i].charset, words[i].bytes);
  }
}

}  // namespace

bool ConvertToUTF8(std::string& bytes, std::string_view charset) {
  std::string name = iconvName(charset);
  if (charset.empty() || isUTF8Compatible(name)) return true;
  if (name.empty()) return false;
  Converter c(name);
  if (!c.ok()) return false;
  std::optional<std::string> out = c.convert(bytes);
  if (!out) return false;
  bytes = std::move(*out);
  return true;
}

std::string ToUTF8(std::string_view bytes, std::string_view charset) {
  std::string out(bytes);
  ConvertToUTF8(out, charset);
  return out;
}

std::string DecodeHeaderText(std::string_view value) {
  std::vector<Word> words;
  for (std::size_t at = value.find("=?"); at != std::string_view::npos;) {
    if (std::optional<Word> w = readWord(value, at)) {
      words.push_back(std::move(*w));
      at = value.find("=?", words.back().end);
    } else {
      at = value.find("=?", at + 1);
    }
  }
  if (words.empty()) return std::string(value);

  // Runs of words in one charset with only white space between them.
  for (std::size_t first = 0; first < words.size();) {
    std::size_t last = first + 1;
    while (last < words.size() && words[last].charset == words[first].charset &&
           onlySpace(value.substr(words[last - 1].end, words[last].begin - words[last - 1].end))) {
      ++last;
    }
    decodeRun(words, first, last);
    first = last;
  }

  std::string out;
  out.reserve(value.size());
  std::size_t pos = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    std::string_view gap = value.substr(pos, w.begin - pos);
    // RFC 2047 §6.2: white space between two encoded words is not shown.
    bool joined = i > 0 && words[i - 1].decoded && w.decoded && onlySpace(gap);
    if (!joined) out.append(gap);
    if (w.decoded) {
      out.append(*w.decoded);
    } else {
      out.append(value.substr(w.begin, w.end - w.begin));
    }
    pos = w.end;
  }
  out.append(value.substr(pos));
  return out;
}

}  // namespace kvt::mail
