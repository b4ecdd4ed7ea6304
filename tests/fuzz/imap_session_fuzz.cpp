// A whole IMAP session against a server that says anything: the fuzzed bytes are everything the
// server sends, given out in pieces whatever the client wrote, then EOF. Each mailbox operation
// must end with a value or an error that has a text, never loop, crash or read past the bytes.
// The first byte picks the operation and the piece size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "fuzz_check.h"
#include "mail/imap_session.h"

namespace {

using namespace kvt::mail::imap;

class FuzzedServer : public Transport {
 public:
  FuzzedServer(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}

  kvt::Status Write(std::string_view bytes) override {
    written_ += bytes.size();
    return std::nullopt;
  }

  kvt::Result<std::size_t> ReadSome(char* buffer, std::size_t size) override {
    KVT_CHECK(size > 0);
    if (bytes_.empty()) return kvt::Error("EOF");
    const std::size_t n = std::min({size, piece_, bytes_.size()});
    bytes_.copy(buffer, n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t piece_;
  std::size_t written_ = 0;
};

template <typename T>
void checkOutcome(const kvt::Result<T>& r) {
  if (!r) KVT_CHECK(!r.error().Text().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::size_t piece = pick < 128 ? 1 + pick % 32 : 4096;
  FuzzedServer server(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), piece);
  switch (pick % 4) {
    case 0:
      if (auto err = RunTestConnection(server, "u@x", "pw")) KVT_CHECK(!err->Text().empty());
      break;
    case 1: {
      auto r = RunFetchEmails(server, "u@x", "pw", 1 + pick / 4 % 3, 1 + pick / 16 % 20);
      checkOutcome(r);
      if (r) KVT_CHECK(r->Emails.size() <= static_cast<std::size_t>(r->PageSize));
      break;
    }
    case 2:
      checkOutcome(RunFetchEmail(server, "u@x", "pw", 1 + pick / 4 % 5));
      break;
    case 3: {
      auto r = RunSearchEmails(server, "u@x", "pw", "hello");
      checkOutcome(r);
      if (r) KVT_CHECK(r->size() <= kMaxSearchResults);
      break;
    }
  }
  return 0;
}
