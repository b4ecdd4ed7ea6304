#pragma once
// Folders and messages of one account addressed by IMAP UID: listing, reading, attachments,
// flags, delete to trash, appending a sent copy. Each call opens its own connection like
// IMAPService, with the same deadlines and cancellation; errors say what was missing so that
// the routes can answer 404 or 409 instead of touching another message.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "mail/deadlines.h"
#include "models/mailbox.h"

namespace kvt::mail {

struct MailboxError {
  enum class Kind {
    folder_not_found,   // "folder not found"
    message_not_found,  // "message not found"
    part_not_found,     // the part is not an attachment of the message
    mailbox_changed,    // UIDVALIDITY differs: "mailbox changed, reload the list"
    cannot_delete,      // no trash folder, or the server cannot move there safely
    failed,             // connection, login or server failure: error holds "prefix: cause"
  };
  Kind kind = Kind::failed;
  Error error;
};

template <class T>
using MailboxResult = Result<T, MailboxError>;

struct MailboxAccount {
  std::string host;
  std::int64_t port = 993;
  std::string user;
  std::string password;
};

struct FlagChange {
  std::optional<bool> read;
  std::optional<bool> flagged;
};

class MailboxService {
 public:
  MailboxService() = default;
  explicit MailboxService(Deadlines deadlines) : deadlines_(deadlines) {}

  Task<MailboxResult<std::vector<Folder>>> ListFolders(MailboxAccount account) const;
  // page from 1; newest (highest UID) first across and within pages.
  Task<MailboxResult<MessagePage>> ListMessages(MailboxAccount account, std::string folder,
                                                std::int64_t page, std::int64_t page_size) const;
  // Every match (UID SEARCH, text in UTF-8), newest first, paged like ListMessages.
  Task<MailboxResult<MessagePage>> SearchMessages(MailboxAccount account, std::string folder,
                                                  std::string query, std::int64_t page,
                                                  std::int64_t page_size) const;
  // BODY.PEEK: reading does not mark the message read. uid_validity, when given, must match.
  Task<MailboxResult<FullMessage>> FetchMessage(MailboxAccount account, std::string folder,
                                                std::uint32_t uid,
                                                std::optional<std::uint32_t> uid_validity) const;
  Task<MailboxResult<AttachmentData>> FetchAttachment(
      MailboxAccount account, std::string folder, std::uint32_t uid, std::string part,
      std::optional<std::uint32_t> uid_validity) const;
  Task<MailboxResult<MessageSummary>> SetFlags(MailboxAccount account, std::string folder,
                                               std::uint32_t uid, FlagChange change,
                                               std::optional<std::uint32_t> uid_validity) const;
  // Moves to the folder marked \Trash; in the trash itself removes for good.
  Task<MailboxResult<bool>> DeleteMessage(MailboxAccount account, std::string folder,
                                          std::uint32_t uid,
                                          std::optional<std::uint32_t> uid_validity) const;
  // Appends the message, flagged \Seen, to the folder marked \Sent (or one named "Sent").
  Task<MailboxResult<bool>> AppendToSent(MailboxAccount account, std::string message) const;

 private:
  Deadlines deadlines_;
};

}  // namespace kvt::mail
