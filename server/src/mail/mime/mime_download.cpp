// The Content-Disposition of a download (RFC 6266, RFC 5987). The file name comes from a mail,
// that is from anyone: the quoted fallback keeps only harmless ASCII, and the exact name travels
// percent-encoded, so no byte of it can end the header, the quoted string or leave a folder.
#include <cstddef>
#include <string>
#include <string_view>

#include "mail/mime/mime_walk.h"

namespace kvt::mail {
namespace {

bool isUTF8Continuation(unsigned char c) { return c >= 0x80 && c < 0xC0; }

// A name a browser may show and save as is: one '_' for each character it cannot take.
std::string asciiFallback(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (isUTF8Continuation(c)) continue;  // the character's first byte stood for it
    bool safe = c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '/' && c != '%';
    out.push_back(safe ? ch : '_');
  }
  return out;
}

// RFC 5987 attr-char; everything else is percent-encoded.
bool isAttrChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
}

std::string percentEncode(std::string_view name) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size() * 3);
  for (char ch : name) {
    if (isAttrChar(ch)) {
      out.push_back(ch);
    } else {
      auto c = static_cast<unsigned char>(ch);
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::string AttachmentDisposition(std::string_view filename) {
  std::string fallback = asciiFallback(filename);
  if (fallback.empty()) fallback = "attachment";
  std::string header = "attachment; filename=\"" + fallback + "\"";
  if (!filename.empty() && fallback != filename)
    header += "; filename*=UTF-8''" + percentEncode(filename);
  return header;
}

}  // namespace kvt::mail
