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

// Carries the session out and takes its outcome. The session lives on the heap: it is large,
// and a small coroutine frame stays in Asio's recycled frame memory.
template <class T>
Task<MailboxResult<T>> carryHeld(std::unique_ptr<imap::MailboxSession> session,
                                 MailboxResult<T> (imap::MailboxSession::*take)()) {
  co_await net::Carry(*session);
  co_return ((*session).*take)();
}

template <class T>
Task<MailboxResult<T>> carried(imap::MailboxSession session,
                               MailboxResult<T> (imap::MailboxSession::*take)()) {
  return carryHeld(std::make_unique<imap::MailboxSession>(std::move(session)), take);
}

}  // namespace

Task<MailboxResult<std::vector<Folder>>> MailboxService::ListFolders(MailboxAccount account) const {
  return carried(imap::MailboxSession::ListFolders(sessionAccount(std::move(account)), deadlines_),
                 &imap::MailboxSession::TakeFolders);
}

Task<MailboxResult<MessagePage>> MailboxService::ListMessages(MailboxAccount account,
                                                              std::string folder, std::int64_t page,
                                                              std::int64_t page_size) const {
  return carried(imap::MailboxSession::ListMessages(sessionAccount(std::move(account)), deadlines_,
                                                    std::move(folder), page, page_size),
                 &imap::MailboxSession::TakePage);
}

Task<MailboxResult<MessagePage>> MailboxService::SearchMessages(MailboxAccount account,
                                                                std::string folder,
                                                                std::string query,
                                                                std::int64_t page,
                                                                std::int64_t page_size) const {
  return carried(
      imap::MailboxSession::SearchMessages(sessionAccount(std::move(account)), deadlines_,
                                           std::move(folder), std::move(query), page, page_size),
      &imap::MailboxSession::TakePage);
}

Task<MailboxResult<FullMessage>> MailboxService::FetchMessage(
    MailboxAccount account, std::string folder, std::uint32_t uid,
    std::optional<std::uint32_t> uid_validity) const {
  return carried(imap::MailboxSession::FetchMessage(sessionAccount(std::move(account)), deadlines_,
                                                    std::move(folder), uid, uid_validity),
                 &imap::MailboxSession::TakeMessage);
}

Task<MailboxResult<AttachmentData>> MailboxService::FetchAttachment(
    MailboxAccount account, std::string folder, std::uint32_t uid, std::string part,
    std::optional<std::uint32_t> uid_validity) const {
  return carried(
      imap::MailboxSession::FetchAttachment(sessionAccount(std::move(account)), deadlines_,
                                            std::move(folder), uid, std::move(part), uid_validity),
      &imap::MailboxSession::TakeAttachment);
}

Task<MailboxResult<MessageSummary>> MailboxService::SetFlags(
    MailboxAccount account, std::string folder, std::uint32_t uid, FlagChange change,
    std::optional<std::uint32_t> uid_validity) const {
  return carried(imap::MailboxSession::SetFlags(sessionAccount(std::move(account)), deadlines_,
                                                std::move(folder), uid, change, uid_validity),
                 &imap::MailboxSession::TakeSummary);
}

Task<MailboxResult<bool>> MailboxService::DeleteMessage(
    MailboxAccount account, std::string folder, std::uint32_t uid,
    std::optional<std::uint32_t> uid_validity) const {
  return carried(imap::MailboxSession::DeleteMessage(sessionAccount(std::move(account)), deadlines_,
                                                     std::move(folder), uid, uid_validity),
                 &imap::MailboxSession::TakeDone);
}

Task<MailboxResult<bool>> MailboxService::AppendToSent(MailboxAccount account,
                                                       std::string message) const {
  return carried(imap::MailboxSession::AppendToSent(sessionAccount(std::move(account)), deadlines_,
                                                    std::move(message)),
                 &imap::MailboxSession::TakeDone);
}

}  // namespace kvt::mail
