// A whole mailbox operation by UID against a server that says anything (server_bytes.h). Each
// operation must end with a value or an error, never loop, crash or read past the bytes; a
// failure of kind "failed" names its step, and a page never holds more than its size.
//
// Input: byte 0 picks the operation and its arguments, byte 1 how the server's bytes are cut;
// the rest is what the server sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "mail/imap/mailbox_session.h"
#include "server_bytes.h"

namespace {

using namespace kvt::mail;
using namespace kvt::mail::imap;

template <class T>
void check(const MailboxResult<T>& r) {
  if (r) return;
  KVT_CHECK(!r.error().error.Text().empty());
  if (r.error().kind == MailboxError::Kind::failed) KVT_CHECK(r.error().error.Cause() != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t pick = data[0];
  ServerBytes server(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2), data[1],
                     static_cast<std::uint32_t>(data[0]) << 8 | data[1]);
  const Account account{"imap.example", 993, "u@x", "pw"};
  const std::uint32_t uid = 1 + pick / 8 % 5;
  const std::optional<std::uint32_t> validity =
      pick & 0x80 ? std::optional<std::uint32_t>(7) : std::nullopt;
  switch (pick % 8) {
    case 0: {
      auto s = MailboxSession::ListFolders(account, Deadlines{});
      Converse(s, server);
      check(s.TakeFolders());
      break;
    }
    case 1:
    case 2: {
      const std::int64_t pageSize = 1 + pick / 8 % 4;
      auto s = pick % 8 == 1 ? MailboxSession::ListMessages(account, Deadlines{}, "INBOX",
                                                            1 + pick / 32 % 2, pageSize)
                             : MailboxSession::SearchMessages(account, Deadlines{}, "Caf\xc3\xa9",
                                                              "x\xc3\xa4", 1, pageSize);
      Converse(s, server);
      auto r = s.TakePage();
      check(r);
      if (r) KVT_CHECK(r->Messages.size() <= static_cast<std::size_t>(pageSize));
      break;
    }
    case 3: {
      auto s = MailboxSession::FetchMessage(account, Deadlines{}, "INBOX", uid, validity);
      Converse(s, server);
      check(s.TakeMessage());
      break;
    }
    case 4: {
      auto s = MailboxSession::FetchAttachment(account, Deadlines{}, "INBOX", uid, "2", validity);
      Converse(s, server);
      check(s.TakeAttachment());
      break;
    }
    case 5: {
      auto s =
          MailboxSession::SetFlags(account, Deadlines{}, "INBOX", uid, {true, false}, validity);
      Converse(s, server);
      check(s.TakeSummary());
      break;
    }
    case 6: {
      auto s = MailboxSession::DeleteMessage(account, Deadlines{}, pick & 0x40 ? "Trash" : "INBOX",
                                             uid, validity);
      Converse(s, server);
      check(s.TakeDone());
      break;
    }
    case 7: {
      auto s = MailboxSession::AppendToSent(account, Deadlines{}, "Subject: x\r\n\r\nbody\r\n");
      Converse(s, server);
      check(s.TakeDone());
      break;
    }
  }
  return 0;
}
