/*
 * Gives each mailbox operation the same three steps: build a Session for one kind of work, await
 * net::Carry on it, then move the outcome out with the matching Take method. The session lives in
 * the coroutine frame, so it outlasts the await, and calls share just the deadlines, which they
 * read and don't change.
 */
#include "mail/imap/imap_service.h"

#include <utility>

#include "mail/imap/imap_session.h"
#include "mail/net/carry.h"

namespace kvt::mail {

// The strings are taken by value because a coroutine keeps its parameters in its frame; references
// could dangle while the call is suspended.
Task<Status> IMAPService::TestConnection(std::string host, std::int64_t port, std::string user,
                                         std::string password) const {
  auto session = imap::Session::TestConnection(
      {std::move(host), port, std::move(user), std::move(password)}, deadlines_);
  co_await net::Carry(session);
  co_return session.TakeStatus();
}

Task<Result<EmailListResponse>> IMAPService::FetchEmails(std::string host, std::int64_t port,
                                                         std::string user, std::string password,
                                                         std::int64_t page,
                                                         std::int64_t page_size) const {
  // The page numbers go in unchecked: the session works out the window once the server has told it
  // the mailbox size.
  auto session = imap::Session::FetchEmails(
      {std::move(host), port, std::move(user), std::move(password)}, deadlines_, page, page_size);
  co_await net::Carry(session);
  co_return session.TakeEmailList();
}

Task<Result<Email>> IMAPService::FetchEmail(std::string host, std::int64_t port, std::string user,
                                            std::string password, std::uint32_t number) const {
  auto session = imap::Session::FetchEmail(
      {std::move(host), port, std::move(user), std::move(password)}, deadlines_, number);
  co_await net::Carry(session);
  co_return session.TakeEmail();
}

Task<Result<std::vector<Email>>> IMAPService::SearchEmails(std::string host, std::int64_t port,
                                                           std::string user, std::string password,
                                                           std::string query) const {
  auto session = imap::Session::SearchEmails(
      {std::move(host), port, std::move(user), std::move(password)}, deadlines_, std::move(query));
  co_await net::Carry(session);
  co_return session.TakeSearchResults();
}

}  // namespace kvt::mail
