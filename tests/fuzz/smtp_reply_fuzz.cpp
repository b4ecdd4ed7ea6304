// Feeds arbitrary bytes to the SMTP reply parser, whole and as a stream of replies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/smtp/smtp_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  while (true) {
    kvt::mail::SMTPReplyParse p = kvt::mail::parseSMTPReply(bytes);
    if (p.state != kvt::mail::SMTPReplyParse::State::complete) break;
    if (p.used == 0 || p.used > bytes.size()) __builtin_trap();
    (void)p.reply.Text();
    (void)p.reply.Advertises("8BITMIME");
    bytes.remove_prefix(p.used);
  }
  return 0;
}
