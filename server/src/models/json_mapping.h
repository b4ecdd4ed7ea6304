#pragma once
// JSON form of the records: members in field order, omitted-when-empty members left out.
// Decoding reads the first JSON value of a body; keys match exactly, else case-insensitively;
// a value of the wrong type makes the whole body invalid (empty result).
#include <optional>
#include <string_view>

#include "json/writer.h"
#include "models/records.h"

namespace kvt {

void WriteJSON(json::Writer& w, const MailAccount& v);
void WriteJSON(json::Writer& w, const Email& v);
void WriteJSON(json::Writer& w, const EmailListResponse& v);
void WriteJSON(json::Writer& w, const APISettings& v);
void WriteJSON(json::Writer& w, const AuditLog& v);

std::optional<MailAccountCreate> DecodeMailAccountCreate(std::string_view body);
std::optional<MailAccountUpdate> DecodeMailAccountUpdate(std::string_view body);
std::optional<SendEmailRequest> DecodeSendEmailRequest(std::string_view body);
std::optional<APISettingsUpdate> DecodeAPISettingsUpdate(std::string_view body);

}  // namespace kvt

namespace kvt {
template <class T>
void WriteJSON(json::Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& item : list) WriteJSON(w, item);
  w.EndArray();
}
}  // namespace kvt
