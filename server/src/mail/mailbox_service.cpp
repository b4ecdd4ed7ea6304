#include "mail/mailbox_service.h"

#include <utility>

namespace kvt::mail {
namespace {

MailboxError notYet(const char* prefix) {
  return MailboxError{MailboxError::Kind::failed, Error::Wrap(prefix, Error("not available yet"))};
}

}  // namespace

Task<MailboxResult<std::vector<Folder>>> MailboxService::ListFolders(MailboxAccount) const {
  co_return notYet("failed to list folders");
}

Task<MailboxResult<MessagePage>> MailboxService::ListMessages(MailboxAccount, std::string,
                                                              std::int64_t, std::int64_t) const {
  co_return notYet("failed to fetch messages");
}

Task<MailboxResult<MessagePage>> MailboxService::SearchMessages(MailboxAccount, std::string,
                                                                std::string, std::int64_t,
                                                                std::int64_t) const {
  co_return notYet("failed to fetch messages");
}

Task<MailboxResult<FullMessage>> MailboxService::FetchMessage(
    MailboxAccount, std::string, std::uint32_t, std::optional<std::uint32_t>) const {
  co_return notYet("failed to fetch message");
}

Task<MailboxResult<AttachmentData>> MailboxService::FetchAttachment(
    MailboxAccount, std::string, std::uint32_t, std::string, std::optional<std::uint32_t>) const {
  co_return notYet("failed to fetch message");
}

Task<MailboxResult<MessageSummary>> MailboxService::SetFlags(MailboxAccount, std::string,
                                                             std::uint32_t, FlagChange,
                                                             std::optional<std::uint32_t>) const {
  co_return notYet("failed to store flags");
}

Task<MailboxResult<bool>> MailboxService::DeleteMessage(MailboxAccount, std::string, std::uint32_t,
                                                        std::optional<std::uint32_t>) const {
  co_return notYet("failed to delete message");
}

Task<MailboxResult<bool>> MailboxService::AppendToSent(MailboxAccount, std::string) const {
  co_return notYet("failed to append message");
}

}  // namespace kvt::mail
