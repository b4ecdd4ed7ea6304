#pragma once
// The MIME walk of a whole message: its chosen text and HTML bodies (the same choice as
// parseMIMEMessage) and every other leaf part as an attachment, numbered as IMAP numbers body
// sections. Also the pieces that serve one attachment: a part's own header, an incremental
// transfer decoder, the Content-Disposition of a download, and mailbox names on the wire.
// Pure and total: malformed input degrades, never throws.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/mailbox.h"

namespace kvt::mail {

struct MessageContent {
  std::string text;  // UTF-8
  std::string html;  // UTF-8
  std::vector<AttachmentInfo> attachments;
};

// A message/rfc822 part is one attachment (its own parts are not listed).
MessageContent WalkMessage(std::string_view raw);

// What a part's MIME header (BODY[n.MIME]) says about it. An attached message without a name
// is called "message.eml".
struct PartHeader {
  std::string content_type;        // lower case; "text/plain" when absent
  std::string filename;            // UTF-8, from RFC 2231 / RFC 2047 forms; empty when none
  std::string transfer_encoding;   // lower case; "7bit" when absent
  std::string content_id;          // without angle brackets
  bool is_inline = false;
};
PartHeader ParsePartHeader(std::string_view header_block);

// Removes a transfer encoding chunk by chunk, so that a large part is decoded as it arrives.
class TransferDecoder {
 public:
  explicit TransferDecoder(std::string_view encoding);
  void Feed(std::string_view chunk, std::string& out);
  void Finish(std::string& out);
  // The most bytes that this many encoded bytes decode to.
  std::size_t DecodedSizeAtMost(std::size_t encoded) const;

 private:
  enum class Mode { identity, base64, quoted_printable } mode_;
  std::string pending_;  // bytes that wait for the rest of their group or line

  void feedBase64(std::string_view chunk, std::string& out);
  void feedQuotedPrintable(std::string_view chunk, std::string& out);
  std::uint32_t base64Bits_ = 0;  // sextets not yet written out
  int base64BitCount_ = 0;
  bool base64Ended_ = false;  // decoding ends at the padding
};

// Content-Disposition of a download (RFC 6266): "attachment", an ASCII fallback file name with
// anything unsafe replaced, and filename*=UTF-8''... when the name is not plain ASCII.
std::string AttachmentDisposition(std::string_view filename);

// Mailbox names on the wire (RFC 3501 §5.1.3 modified UTF-7) and in JSON (UTF-8).
std::string EncodeMailboxName(std::string_view utf8);
std::optional<std::string> DecodeMailboxName(std::string_view wire);

}  // namespace kvt::mail
