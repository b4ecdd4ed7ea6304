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
#include "mail/imap_command.h"
#include "mail/imap_parser.h"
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

class Session : public Conversation {
 public:
  static Session TestConnection(Account account, Deadlines deadlines);
  static Session FetchEmails(Account account, Deadlines deadlines, std::int64_t page,
                             std::int64_t page_size);
  static Session FetchEmail(Account account, Deadlines deadlines, std::uint32_t number);
  static Session SearchEmails(Account account, Deadlines deadlines, std::string query);

  Action Step(const Event& event) override;

  // The outcome, once finished; each is taken once.
  Status TakeStatus();
  Result<EmailListResponse> TakeEmailList();
  Result<Email> TakeEmail();
  Result<std::vector<Email>> TakeSearchResults();

 private:
  enum class Kind { test_connection, fetch_emails, fetch_email, search_emails };
  enum class Stage { idle, connecting, greeting, login, select, search, fetch, logout, finished };

  Session(Kind kind, Account account, Deadlines deadlines);

  Action next(Clock::time_point now);
  void received(std::string_view bytes);
  void transportFailed(Error cause, bool reading);
  void onResponse(Response& r);
  void onGreeting(const Response& r);
  void onTagged(const Response& r);
  void onUntagged(Response& r);
  void send(Command cmd);
  void stageFailed(Error cause);
  void startWork(std::uint32_t count);
  void startFetch(SequenceSet set, std::string_view items);
  void fetchDone(Status problem);
  void logout();
  void finish();
  bool loginDisabled() const;

  Kind kind_;
  Account account_;
  DeadlineBudget budget_;
  Stage stage_ = Stage::idle;
  Action::Type last_action_ = Action::Type::finish;

  CommandWriter writer_;
  ResponseParser parser_;
  Command command_;  // the command in flight
  std::size_t next_part_ = 0;
  std::string out_;  // bytes of the current write
  std::vector<std::string> capabilities_;
  std::string bye_text_;
  bool usable_ = true;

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
