#pragma once
// JSON form of the mailbox records (folders, message pages, whole messages) and the body of a
// flag change; members in the order the console API documents them.
#include <optional>
#include <string_view>

#include "json/writer.h"
#include "models/json_mapping.h"  // the vector form
#include "models/mailbox.h"

namespace kvt {

void WriteJSON(json::Writer& w, const Folder& v);
void WriteJSON(json::Writer& w, const MessageSummary& v);
void WriteJSON(json::Writer& w, const MessagePage& v);
void WriteJSON(json::Writer& w, const AttachmentInfo& v);
void WriteJSON(json::Writer& w, const FullMessage& v);

// The body of a flag change: {"is_read": bool} and/or {"is_flagged": bool}.
struct MessageFlagsUpdate {
  std::optional<bool> IsRead;
  std::optional<bool> IsFlagged;
};
// nullopt when the body is not a JSON object or a value has the wrong type.
std::optional<MessageFlagsUpdate> DecodeMessageFlagsUpdate(std::string_view body);

}  // namespace kvt
