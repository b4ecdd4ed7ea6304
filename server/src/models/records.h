#pragma once
// Plain records exchanged with the database, the mail services and clients.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time_text.h"

namespace kvt {

struct MailAccount {
  std::int64_t ID = 0;
  std::string Name;
  std::string IMAPHost;
  std::int64_t IMAPPort = 0;
  std::string SMTPHost;
  std::int64_t SMTPPort = 0;
  std::string Email;
  std::string AppPassword;  // omitted from JSON when empty; never read by the account answers
  TimePoint CreatedAt;
  TimePoint UpdatedAt;
  bool SaveSent = true;  // append a copy of each sent mail to the sent folder; never in JSON
};

struct MailAccountCreate {
  std::string Name;
  std::string IMAPHost;
  std::int64_t IMAPPort = 0;
  std::string SMTPHost;
  std::int64_t SMTPPort = 0;
  std::string Email;
  std::string AppPassword;
  std::optional<bool> SaveSent{};  // absent: true on create, kept on update
};

using MailAccountUpdate = MailAccountCreate;

struct Email {
  std::string ID;
  std::string From;
  std::string To;
  std::string Subject;
  TimePoint Date;
  std::string TextBody;  // omitted when empty
  std::string HTMLBody;  // omitted when empty
  bool IsRead = false;
};

struct EmailListResponse {
  std::vector<Email> Emails;
  std::int64_t Total = 0;
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
};

struct MailAttachment {
  std::string Filename;     // UTF-8, as the user named it
  std::string ContentType;  // "type/subtype"; empty means application/octet-stream
  std::string Bytes;
};

struct SendEmailRequest {
  std::string To;
  std::string Subject;
  std::string Body;
  bool HTML = false;  // omitted when false
  std::string Cc{};     // comma-separated like To
  std::string Bcc{};    // comma-separated; only ever in the envelope, never in the headers
  std::optional<std::int64_t> ReplyToUID{};  // the original's IMAP UID, when replying
  std::string ReplyFolder{};                 // the original's folder; empty means INBOX
  std::string InReplyTo{};                   // filled from the original, not from the body
  std::string References{};                  // filled from the original, not from the body
  std::vector<MailAttachment> Attachments{};
  std::string FromName{};  // the account's name, shown beside the From address
  // An HTML body goes out as multipart/alternative with a plain-text version made from it.
  bool PlainAlternative = false;
};

struct APISettings {
  std::int64_t ID = 0;
  bool Enabled = false;
  std::string AuthToken;  // omitted when empty; never filled by the settings answers
  bool HasToken = false;
  std::int64_t Port = 0;
  TimePoint CreatedAt;
  TimePoint UpdatedAt;
};

struct APISettingsUpdate {
  std::optional<bool> Enabled;
  std::optional<std::int64_t> Port;
};

struct AuditLog {
  std::int64_t ID = 0;
  std::string Endpoint;
  std::string Method;
  std::string IPAddress;
  std::string UserAgent;
  std::string RequestBody;
  std::int64_t ResponseStatus = 0;
  std::string ExtensionID;
  std::string ExtensionVersion;
  std::string TokenName;  // the token that made the call; "" when none was valid
  TimePoint CreatedAt;
};

}  // namespace kvt
