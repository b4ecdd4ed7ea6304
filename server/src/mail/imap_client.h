#pragma once
// The client side of one IMAP4rev1 session: greeting, LOGIN, SELECT, SEARCH, FETCH and LOGOUT
// over a byte transport. It reads the connection only while a command runs, one response at a
// time, and hands each FETCH answer on as soon as it is parsed, so memory stays bounded by the
// largest single answer.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mail/imap_command.h"
#include "mail/imap_parser.h"

namespace kvt::mail::imap {

// Where the bytes go: a TLS connection in the program, a script in the tests. Every wait is
// bounded by the transport, which reports an expired deadline as the error "timeout".
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Status Write(std::string_view bytes) = 0;
  virtual Result<std::size_t> ReadSome(char* buffer, std::size_t size) = 0;
};

// Errors returned here are causes: the server's human-readable text for a NO or BAD answer,
// the transport's words ("timeout", "EOF", ...), or a description of a malformed answer.
class Client {
 public:
  explicit Client(Transport& transport);

  // The untagged OK (or PREAUTH) that opens the session, with its CAPABILITY code if any.
  Status Greet();
  bool LoginDisabled() const;
  Status Login(std::string_view user, std::string_view password);
  // SELECT (read-write); the message count of its EXISTS answer.
  Result<std::uint32_t> Select(std::string_view mailbox);
  // SEARCH CHARSET UTF-8 TEXT query, once more with US-ASCII on [BADCHARSET]; the numbers in the
  // order the server listed them.
  Result<std::vector<std::uint32_t>> SearchText(std::string_view query);
  // FETCH of set with the item list (e.g. "(ENVELOPE FLAGS)"). Answers for numbers outside the
  // set are unsolicited updates and are dropped; the rest go to sink in order of arrival.
  using FetchSink = std::function<void(FetchData&&)>;
  Status Fetch(const SequenceSet& set, std::string_view items, const FetchSink& sink);
  // LOGOUT, unless the connection is already unusable; its outcome does not matter.
  void Logout();

  // False after a transport failure, a malformed answer or the server's BYE: nothing more can
  // be said on this connection.
  bool Usable() const { return usable_; }

 private:
  using UntaggedHandler = std::function<void(Response&)>;
  Result<Response> run(Command cmd, const UntaggedHandler& on_untagged);
  Result<Response> next();
  Error fail(Error e);
  Status write(std::string_view bytes);

  Transport& transport_;
  CommandWriter writer_;
  ResponseParser parser_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::vector<std::string> capabilities_;
  std::string bye_text_;
  bool usable_ = true;
};

}  // namespace kvt::mail::imap
