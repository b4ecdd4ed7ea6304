// The MIME walk and a part's own header take any bytes. Part numbers are dotted positive
// numbers, each given once; no attachment decodes to more bytes than the message has; the
// download header of any file name stays one header line with one quoted name; and the transfer
// decoder gives the same bytes whether a part arrives at once or in two pieces.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "mail/mime/mime_parts.h"
#include "mail/mime/mime_walk.h"

namespace {

bool isSectionNumber(std::string_view part) {
  if (part.empty()) return false;
  bool startOfNumber = true;
  for (char c : part) {
    if (c == '.') {
      if (startOfNumber) return false;
      startOfNumber = true;
    } else if (c >= '0' && c <= '9') {
      if (startOfNumber && c == '0') return false;
      startOfNumber = false;
    } else {
      return false;
    }
  }
  return !startOfNumber;
}

bool hasUpperCase(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

void checkDisposition(std::string_view filename) {
  const std::string header = kvt::mail::AttachmentDisposition(filename);
  KVT_CHECK(header.starts_with("attachment; filename=\""));
  std::size_t quotes = 0;
  for (char c : header) {
    auto byte = static_cast<unsigned char>(c);
    KVT_CHECK(byte >= 0x20 && byte < 0x7F);
    if (c == '"') ++quotes;
  }
  KVT_CHECK(quotes == 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const kvt::mail::MessageContent content = kvt::mail::WalkMessage(input);
  std::set<std::string> parts;
  for (const kvt::AttachmentInfo& a : content.attachments) {
    KVT_CHECK(isSectionNumber(a.Part));
    KVT_CHECK(parts.insert(a.Part).second);
    KVT_CHECK(a.Size <= size);
    KVT_CHECK(a.ContentType.find('/') != std::string::npos && !hasUpperCase(a.ContentType));
    checkDisposition(a.Filename);
  }

  const kvt::mail::PartHeader header = kvt::mail::ParsePartHeader(input);
  KVT_CHECK(header.content_type.find('/') != std::string::npos);
  KVT_CHECK(!hasUpperCase(header.content_type));
  KVT_CHECK(!header.transfer_encoding.empty() && !hasUpperCase(header.transfer_encoding));
  checkDisposition(header.filename);
  checkDisposition(input);

  // The first byte picks the encoding and the split; the rest is the part's content.
  if (size > 0) {
    constexpr std::string_view kEncodings[] = {"base64", "quoted-printable", "7bit"};
    const std::string_view encoding = kEncodings[data[0] % 3];
    const std::string_view body = input.substr(1);
    const std::size_t split = body.empty() ? 0 : data[0] % (body.size() + 1);
    kvt::mail::TransferDecoder decoder(encoding);
    std::string pieces;
    decoder.Feed(body.substr(0, split), pieces);
    decoder.Feed(body.substr(split), pieces);
    decoder.Finish(pieces);
    KVT_CHECK(pieces == kvt::mail::DecodeTransferEncoding(body, encoding));
  }
  return 0;
}
