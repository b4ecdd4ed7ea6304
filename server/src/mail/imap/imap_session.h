#pragma once
// One IMAP4rev1 operation as a state machine: connect with TLS, greeting, LOGIN, SELECT INBOX
// when the operation needs it, its own commands, and LOGOUT on every path once the server has
// greeted and the connection is still usable. Responses are parsed as they arrive and each
// FETCH answer is used at once, so memory stays bounded by the largest single answer.
//
// Errors are "prefix: cause": the prefix names the step ("failed to connect", "login failed",
// "failed to select INBOX", "search failed", "failed to fetch messages"), the cause is the
// server's text for NO or BAD, the transport's words ("timeout", "EOF", "canceled", ...) or a
// description of a malformed answer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "mail/conversation.h"
#include "mail/imap/imap_command.h"
#include "mail/imap/imap_parser.h"
#include "models/records.h"

namespace kvt::mail::imap {

// Search results beyond this many are not fetched.
inline constexpr std::size_t kMaxSearchResults = 50;

struct Account {
  std::string host;
  std::int64_t port = 993;
  std::string user;
  std::string password;
};

// The steps every IMAP operation shares: TLS from the first byte, the greeting, LOGIN, the
// continuations of literals, BYE, and LOGOUT on every path once the server has greeted and the
// connection is still usable. An operation adds its own commands after login and words the
// failures of its own steps.
class Exchange : public Conversation {
 public:
  Action Step(const Event& event) final;

 protected:
  Exchange(Account account, Deadlines deadlines);

  // LOGIN was accepted; r is its tagged answer.
  virtual void loggedIn(const Response& r) = 0;
  // The tagged answer to the operation's command in flight, and every untagged response
  // after login.
  virtual void onTagged(const Response& r) = 0;
  virtual void onUntagged(Response& r) = 0;
  // The connection or the login failed: error is "failed to connect: ..." or "login failed: ...".
  virtual void setupFailed(Error error) = 0;
  // One of the operation's own steps failed: word it, then logout().
  virtual void workFailed(Error cause) = 0;

  void send(Command cmd);
  void logout();
  bool hasCapability(std::string_view name) const;
  ResponseParser& parser() { return parser_; }
  bool usable() const { return usable_; }

  CommandWriter writer_;
  std::vector<std::string> capabilities_;

 private:
  enum class Phase { idle, connecting, greeting, login, working, logout, finished };

  Action next(Clock::time_point now);
  void received(std::string_view bytes);
  void transportFailed(Error cause, bool reading);
  void failed(Error cause);
  void onResponse(Response& r);
  void onGreeting(const Response& r);
  void finish();

  Account account_;
  DeadlineBudget budget_;
  Phase phase_ = Phase::idle;
  Action::Type last_action_ = Action::Type::finish;
  ResponseParser parser_;
  Command command_;  // the command in flight
  std::size_t next_part_ = 0;
  std::string out_;  // bytes of the current write
  std::string bye_text_;
  bool usable_ = true;
};

class Session : public Exchange {
 public:
  static Session TestConnection(Account account, Deadlines deadlines);
  static Session FetchEmails(Account account, Deadlines deadlines, std::int64_t page,
                             std::int64_t page_size);
  static Session FetchEmail(Account account, Deadlines deadlines, std::uint32_t number);
  static Session SearchEmails(Account account, Deadlines deadlines, std::string query);

  // The outcome, once finished; each is taken once.
  Status TakeStatus();
  Result<EmailListResponse> TakeEmailList();
  Result<Email> TakeEmail();
  Result<std::vector<Email>> TakeSearchResults();

 private:
  enum class Kind { test_connection, fetch_emails, fetch_email, search_emails };
  enum class Stage { none, select, search, fetch };

  Session(Kind kind, Account account, Deadlines deadlines);

  void loggedIn(const Response& r) override;
  void onTagged(const Response& r) override;
  void onUntagged(Response& r) override;
  void setupFailed(Error error) override;
  void workFailed(Error cause) override;
  void startWork(std::uint32_t count);
  void startFetch(SequenceSet set, std::string_view items);
  void fetchDone(Status problem);

  Kind kind_;
  Stage stage_ = Stage::none;

  // The operation's own inputs and findings.
  std::int64_t page_ = 0;
  std::int64_t page_size_ = 0;
  std::uint32_t number_ = 0;
  std::string query_;
  bool ascii_retry_ = false;
  std::uint32_t exists_ = 0;
  std::vector<std::uint32_t> found_;
  SequenceSet fetch_set_;
  std::size_t wanted_ = 0;
  std::optional<FetchData> message_;

  std::optional<Error> error_;
  EmailListResponse list_;
  Email email_;
  std::vector<Email> emails_;
};

// An envelope address as the mail answers write it: "Name <mailbox@host>" or "mailbox@host",
// encoded words decoded.
std::string DisplayAddress(const Address& a);

// The summary of one fetched message (without bodies); To is left empty unless with_to.
Email Summarize(const FetchData& message, bool with_to);

}  // namespace kvt::mail::imap
