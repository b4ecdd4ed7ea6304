#pragma once
// One mailbox operation addressed by UID as a state machine, like imap::Session: connect with
// TLS, greeting, LOGIN (and CAPABILITY when the login answer does not carry it), the
// operation's own commands, and LOGOUT on every path once the server has greeted and the
// connection is still usable.
//
// Folder names arrive in UTF-8 and go on the wire in modified UTF-7. A UID is only used after
// the folder's UIDVALIDITY matched the caller's, and nothing is expunged but the one UID of an
// explicit delete.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mail/conversation.h"
#include "mail/imap/imap_command.h"
#include "mail/imap/imap_parser.h"
#include "mail/imap/imap_session.h"
#include "mail/imap/mailbox_service.h"
#include "mail/mime/mime_walk.h"

namespace kvt::mail::imap {

class MailboxSession : public Exchange {
 public:
  static MailboxSession ListFolders(Account account, Deadlines deadlines);
  static MailboxSession ListMessages(Account account, Deadlines deadlines, std::string folder,
                                     std::int64_t page, std::int64_t page_size);
  static MailboxSession SearchMessages(Account account, Deadlines deadlines, std::string folder,
                                       std::string query, std::int64_t page,
                                       std::int64_t page_size);
  static MailboxSession FetchMessage(Account account, Deadlines deadlines, std::string folder,
                                     std::uint32_t uid, std::optional<std::uint32_t> uid_validity);
  static MailboxSession FetchAttachment(Account account, Deadlines deadlines, std::string folder,
                                        std::uint32_t uid, std::string part,
                                        std::optional<std::uint32_t> uid_validity);
  static MailboxSession SetFlags(Account account, Deadlines deadlines, std::string folder,
                                 std::uint32_t uid, FlagChange change,
                                 std::optional<std::uint32_t> uid_validity);
  static MailboxSession DeleteMessage(Account account, Deadlines deadlines, std::string folder,
                                      std::uint32_t uid, std::optional<std::uint32_t> uid_validity);
  static MailboxSession AppendToSent(Account account, Deadlines deadlines, std::string message);

  MailboxSession(MailboxSession&&) = default;

  // The outcome, once finished; each is taken once.
  MailboxResult<std::vector<Folder>> TakeFolders();
  MailboxResult<MessagePage> TakePage();
  MailboxResult<FullMessage> TakeMessage();
  MailboxResult<AttachmentData> TakeAttachment();
  MailboxResult<MessageSummary> TakeSummary();
  MailboxResult<bool> TakeDone();

 private:
  enum class Kind {
    list_folders,
    list_messages,
    search_messages,
    fetch_message,
    fetch_attachment,
    set_flags,
    delete_message,
    append_to_sent
  };
  enum class Stage {
    none,
    capability,
    list,
    status,
    select,
    list_check,
    search,
    fetch,
    store,
    copy,
    move,
    expunge,
    append
  };
  enum class FetchPurpose { summaries, message, structure, body };

  // Feeds the bytes of the attachment's literal to its decoder as they arrive.
  class BodySink : public LiteralSink {
   public:
    bool Accept(std::string_view line) override;
    void Write(std::string_view bytes) override;
    std::string marker;  // "BODY[<part>] {"
    std::optional<TransferDecoder> decoder;
    std::string* out = nullptr;
    bool used = false;
  };

  MailboxSession(Kind kind, Account account, Deadlines deadlines);
  static MailboxSession inFolder(Kind kind, Account account, Deadlines deadlines,
                                 std::string folder);
  static MailboxSession onMessage(Kind kind, Account account, Deadlines deadlines,
                                  std::string folder, std::uint32_t uid,
                                  std::optional<std::uint32_t> uid_validity);

  void loggedIn(const Response& r) override;
  void onTagged(const Response& r) override;
  void onUntagged(Response& r) override;
  void setupFailed(Error error) override;
  void workFailed(Error cause) override;
  void fail(MailboxError::Kind kind, Error error);
  void failWith(std::string_view prefix, Error cause);

  void begin();
  void listed();
  void statusNext();
  void selected();
  void searched();
  void fetched();
  void storeNext();
  void deleteDecided();
  void done();
  void sendSelect();
  void sendSearch(bool ascii);
  void sendFetch(FetchPurpose purpose, const std::string& set, std::string_view items);
  std::string operationPrefix() const;

  Kind kind_;
  Stage stage_ = Stage::none;

  // Inputs.
  std::string folder_;       // UTF-8
  std::string wire_folder_;  // modified UTF-7
  std::uint32_t uid_ = 0;
  std::optional<std::uint32_t> expected_validity_;
  std::int64_t page_ = 1;
  std::int64_t page_size_ = 1;
  std::string query_;
  std::string part_;
  FlagChange change_;
  std::string message_;

  // Findings.
  std::vector<ListEntry> listed_;
  std::size_t status_index_ = 0;
  bool list_status_ = false;
  std::vector<StatusData> listed_status_;  // LIST-STATUS answers
  std::uint32_t validity_ = 0;
  bool ascii_retry_ = false;
  std::vector<std::uint32_t> found_;
  std::vector<std::uint32_t> wanted_;  // UIDs of the fetch, in answer order
  std::vector<std::string> stores_;    // UID STORE item lists still to send
  std::string trash_;                  // wire name
  FetchPurpose purpose_ = FetchPurpose::summaries;
  std::optional<FetchData> fetched_;
  std::vector<MessageSummary> summaries_;
  PartHeader part_header_;
  BodySink sink_;
  std::string select_refusal_;

  std::optional<MailboxError> error_;
  std::vector<Folder> folders_;
  MessagePage page_out_;
  FullMessage message_out_;
  AttachmentData attachment_;
};

// The summary of one message from UID FETCH (UID FLAGS ENVELOPE RFC822.SIZE BODYSTRUCTURE).
MessageSummary SummarizeByUID(const FetchData& message);
// A message has attachments when a part is marked attachment, or a non-text leaf stands
// outside any multipart/alternative.
bool HasAttachments(const BodyPart& structure);

}  // namespace kvt::mail::imap
