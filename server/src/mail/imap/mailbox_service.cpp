#include "mail/imap/mailbox_service.h"

#include <memory>
#include <utility>

#include "mail/imap/mailbox_session.h"
#include "mail/net/carry.h"

namespace kvt::mail {
namespace {

imap::Account sessionAccount(MailboxAccount a) {
  return {std::move(a.host), a.port, std::move(a.user), std::move(a.password)};
}

// The session lives on the heap: it is large, and a small coroutine frame stays in Asio's
// recycled frame memory.
std::unique_ptr<imap::MailboxSession> held(imap::MailboxSession session) {
  return std::make_unique<imap::MailboxSession>(std::move(session));
}

}  // namespace

Task<MailboxResult<std::vector<Folder>>> MailboxService::ListFolders(MailboxAccount account) const {
  auto session =
      held(imap::MailboxSession::ListFolders(sessionAccount(std::move(account)), deadlines_));
  co_await net::Carry(*session);
  co_return session->TakeFolders();
}

Task<MailboxResult<MessagePage>> MailboxService::ListMessages(MailboxAccount account,
                                                              std::string folder, std::int64_t page,
                                                              std::int64_t page_size) const {
  auto session = held(imap::MailboxSession::ListMessages(
      sessionAccount(std::move(account)), deadlines_, std::move(folder), page, page_size));
  co_await net::Carry(*session);
  co_return session->TakePage();
}

Task<MailboxResult<MessagePage>> MailboxService::SearchMessages(MailboxAccount account,
                                                                std::string folder,
                                                                std::string query,
                                                                std::int64_t page,
                                                                std::int64_t page_size) const {
  auto session = held(imap::MailboxSession::SearchMessages(sessionAccount(std::move(account)),
                                                           deadlines_, std::move(folder),
                                                           std::move(query), page, page_size));
  co_await net::Carry(*session);
  co_return session->TakePage();
}

Task<MailboxResult<FullMessage>> MailboxService::FetchMessage(
    MailboxAccount account, std::string folder, std::uint32_t uid,
    std::optional<std::uint32_t> uid_validity) const {
  auto session = held(imap::MailboxSession::FetchMessage(
      sessionAccount(std::move(account)), deadlines_, std::move(folder), uid, uid_validity));
  co_await net::Carry(*session);
  co_return session->TakeMessage();
}

Task<MailboxResult<AttachmentData>> MailboxService::FetchAttachment(
    MailboxAccount account, std::string folder, std::uint32_t uid, std::string part,
    std::optional<std::uint32_t> uid_validity) const {
  auto session = held(imap::MailboxSession::FetchAttachment(sessionAccount(std::move(account)),
                                                            deadlines_, std::move(folder), uid,
                                                            std::move(part), uid_validity));
  co_await net::Carry(*session);
  co_return session->TakeAttachment();
}

Task<MailboxResult<MessageSummary>> MailboxService::SetFlags(
    MailboxAccount account, std::string folder, std::uint32_t uid, FlagChange change,
    std::optional<std::uint32_t> uid_validity) const {
  auto session = held(imap::MailboxSession::SetFlags(sessionAccount(std::move(account)), deadlines_,
                                                     std::move(folder), uid, change, uid_validity));
  co_await net::Carry(*session);
  co_return session->TakeSummary();
}

Task<MailboxResult<bool>> MailboxService::DeleteMessage(
    MailboxAccount account, std::string folder, std::uint32_t uid,
    std::optional<std::uint32_t> uid_validity) const {
  auto session = held(imap::MailboxSession::DeleteMessage(
      sessionAccount(std::move(account)), deadlines_, std::move(folder), uid, uid_validity));
  co_await net::Carry(*session);
  co_return session->TakeDone();
}

Task<MailboxResult<bool>> MailboxService::AppendToSent(MailboxAccount account,
                                                       std::string message) const {
  auto session = held(imap::MailboxSession::AppendToSent(sessionAccount(std::move(account)),
                                                         deadlines_, std::move(message)));
  co_await net::Carry(*session);
  co_return session->TakeDone();
}

}  // namespace kvt::mail
