// A whole IMAP session against a server that says anything (server_bytes.h). Each mailbox
// operation must end with a value or an error that names its step, never loop, crash or read
// past the bytes.
//
// Input: byte 0 picks the operation and its arguments, byte 1 how the server's bytes are cut;
// the rest is what the server sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "fuzz_check.h"
#include "mail/imap/imap_session.h"
#include "server_bytes.h"

namespace {

using namespace kvt::mail;
using namespace kvt::mail::imap;

void run(Session& session, ServerBytes& server) {
  Converse(session, server,
           [](const Action& a) { KVT_CHECK(a.tls && a.port == 993 && a.host == "imap.example"); });
}

// A failure names the step it happened in ("login failed: ..."), except a message that is not
// there.
void checkError(const kvt::Error& e, bool mayBeMissing) {
  KVT_CHECK(!e.Text().empty());
  if (mayBeMissing && e.Text() == "message not found") return;
  KVT_CHECK(e.Cause() != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t pick = data[0];
  ServerBytes server(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2), data[1],
                     static_cast<std::uint32_t>(data[0]) << 8 | data[1]);
  const Account account{"imap.example", 993, "u@x", "pw"};
  switch (pick % 4) {
    case 0: {
      auto session = Session::TestConnection(account, Deadlines{});
      run(session, server);
      if (auto err = session.TakeStatus()) checkError(*err, false);
      break;
    }
    case 1: {
      const std::int64_t pageSize = 1 + pick / 16 % 20;
      auto session = Session::FetchEmails(account, Deadlines{}, 1 + pick / 4 % 3, pageSize);
      run(session, server);
      auto r = session.TakeEmailList();
      if (!r) checkError(r.error(), false);
      if (r) KVT_CHECK(r->Emails.size() <= static_cast<std::size_t>(pageSize));
      break;
    }
    case 2: {
      auto session = Session::FetchEmail(account, Deadlines{}, 1 + pick / 4 % 5);
      run(session, server);
      auto r = session.TakeEmail();
      if (!r) checkError(r.error(), true);
      break;
    }
    case 3: {
      auto session = Session::SearchEmails(account, Deadlines{}, "hello");
      run(session, server);
      auto r = session.TakeSearchResults();
      if (!r) checkError(r.error(), false);
      if (r) KVT_CHECK(r->size() <= kMaxSearchResults);
      break;
    }
  }
  return 0;
}
