#include "models/mailbox_json.h"

#include <string>
#include <vector>

#include "json/reader.h"
#include "models/json_mapping.h"

namespace kvt {

namespace {

void writeStrings(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.Key(key).BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

void WriteJSON(json::Writer& w, const Folder& v) {
  w.BeginObject();
  w.Member("name", v.Name);
  w.Member("delimiter", v.Delimiter);
  w.Member("special_use", v.SpecialUse);
  w.Member("total", v.Total);
  w.Member("unread", v.Unread);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const MessageSummary& v) {
  w.BeginObject();
  w.Key("uid").UInt(v.UID);
  w.Member("from", v.From);
  writeStrings(w, "to", v.To);
  writeStrings(w, "cc", v.Cc);
  w.Member("subject", v.Subject);
  w.Member("date", v.Date);
  w.Member("is_read", v.IsRead);
  w.Member("is_flagged", v.IsFlagged);
  w.Member("has_attachments", v.HasAttachments);
  w.Key("size").UInt(v.Size);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const MessagePage& v) {
  w.BeginObject();
  w.Key("messages");
  WriteJSON(w, v.Messages);  // an empty page is []
  w.Member("total", v.Total);
  w.Member("page", v.Page);
  w.Member("page_size", v.PageSize);
  w.Key("uid_validity").UInt(v.UIDValidity);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const AttachmentInfo& v) {
  w.BeginObject();
  w.Member("part", v.Part);
  w.Member("filename", v.Filename);
  w.Member("content_type", v.ContentType);
  w.Key("size").UInt(v.Size);
  w.Member("content_id", v.ContentID);
  w.Member("inline", v.Inline);
  w.EndObject();
}

// The flags and the folder's UIDVALIDITY come last: the view needs them to toggle the flags
// and to address the message again.
void WriteJSON(json::Writer& w, const FullMessage& v) {
  w.BeginObject();
  w.Key("uid").UInt(v.UID);
  w.Member("from", v.From);
  writeStrings(w, "to", v.To);
  writeStrings(w, "cc", v.Cc);
  writeStrings(w, "reply_to", v.ReplyTo);
  w.Member("date", v.Date);
  w.Member("subject", v.Subject);
  w.Member("message_id", v.MessageID);
  w.Member("references", v.References);
  w.Member("text_body", v.TextBody);
  w.Member("html_body", v.HTMLBody);
  w.Key("attachments");
  WriteJSON(w, v.Attachments);
  w.Member("is_read", v.IsRead);
  w.Member("is_flagged", v.IsFlagged);
  w.Key("uid_validity").UInt(v.UIDValidity);
  w.EndObject();
}

std::optional<MessageFlagsUpdate> DecodeMessageFlagsUpdate(std::string_view body) {
  MessageFlagsUpdate v;
  json::Fields f("models.MessageFlagsUpdate");
  f.OptionalBool("is_read", v.IsRead).OptionalBool("is_flagged", v.IsFlagged);
  if (json::Decode(body, f)) return std::nullopt;
  return v;
}

}  // namespace kvt
