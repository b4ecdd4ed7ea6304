#pragma once
// Records of the mailbox routes: folders, message summaries and pages addressed by UID, whole
// messages with their attachments, and one attachment's bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "core/time_text.h"

namespace kvt {

struct Folder {
  std::string Name;        // UTF-8 (decoded from modified UTF-7)
  std::string Delimiter;   // "" when the server has none (NIL)
  std::string SpecialUse;  // "sent", "drafts", "trash", "junk", "archive", "all", "flagged" or ""
  std::int64_t Total = 0;
  std::int64_t Unread = 0;
};

// Addresses are written as the existing mail answers write a sender: "Name <a@b>" or "a@b".
struct MessageSummary {
  std::uint32_t UID = 0;
  std::string From;
  std::vector<std::string> To;
  std::vector<std::string> Cc;
  std::string Subject;
  TimePoint Date;
  bool IsRead = false;
  bool IsFlagged = false;
  bool HasAttachments = false;
  std::uint64_t Size = 0;  // RFC822.SIZE
};

struct MessagePage {
  std::vector<MessageSummary> Messages;  // newest (highest UID) first
  std::int64_t Total = 0;
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
  std::uint32_t UIDValidity = 0;
};

struct AttachmentInfo {
  std::string Part;         // IMAP section number: "2", "1.3"
  std::string Filename;     // UTF-8; may be empty
  std::string ContentType;  // lower case "type/subtype"
  std::uint64_t Size = 0;   // decoded bytes
  std::string ContentID;    // without angle brackets; empty when none
  bool Inline = false;
};

struct FullMessage {
  std::uint32_t UID = 0;
  std::uint32_t UIDValidity = 0;
  std::string From;
  std::vector<std::string> To;
  std::vector<std::string> Cc;
  std::vector<std::string> ReplyTo;
  TimePoint Date;
  std::string Subject;
  std::string MessageID;   // as sent, with angle brackets
  std::string References;  // as sent (space-separated ids)
  std::string TextBody;
  std::string HTMLBody;
  std::vector<AttachmentInfo> Attachments;
  bool IsRead = false;
  bool IsFlagged = false;
};

struct AttachmentData {
  std::string ContentType;
  std::string Filename;
  std::string Bytes;  // decoded
};

}  // namespace kvt
