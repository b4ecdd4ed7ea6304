#include "models/json_mapping.h"

#include "json/reader.h"

namespace kvt {

void WriteJSON(json::Writer& w, const MailAccount& v) {
  w.BeginObject();
  w.Member("id", v.ID);
  w.Member("name", v.Name);
  w.Member("imap_host", v.IMAPHost);
  w.Member("imap_port", v.IMAPPort);
  w.Member("smtp_host", v.SMTPHost);
  w.Member("smtp_port", v.SMTPPort);
  w.Member("email", v.Email);
  if (!v.AppPassword.empty()) w.Member("app_password", v.AppPassword);
  w.Member("created_at", v.CreatedAt);
  w.Member("updated_at", v.UpdatedAt);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Email& v) {
  w.BeginObject();
  w.Member("id", v.ID);
  w.Member("from", v.From);
  w.Member("to", v.To);
  w.Member("subject", v.Subject);
  w.Member("date", v.Date);
  if (!v.TextBody.empty()) w.Member("text_body", v.TextBody);
  if (!v.HTMLBody.empty()) w.Member("html_body", v.HTMLBody);
  w.Member("is_read", v.IsRead);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const EmailListResponse& v) {
  w.BeginObject();
  w.Key("emails");
  WriteJSON(w, v.Emails);  // an empty page is []
  w.Member("total", v.Total);
  w.Member("page", v.Page);
  w.Member("page_size", v.PageSize);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const APISettings& v) {
  w.BeginObject();
  w.Member("id", v.ID);
  w.Member("enabled", v.Enabled);
  if (!v.AuthToken.empty()) w.Member("auth_token", v.AuthToken);
  w.Member("has_token", v.HasToken);
  w.Member("port", v.Port);
  w.Member("created_at", v.CreatedAt);
  w.Member("updated_at", v.UpdatedAt);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const AuditLog& v) {
  w.BeginObject();
  w.Member("id", v.ID);
  w.Member("endpoint", v.Endpoint);
  w.Member("method", v.Method);
  w.Member("ip_address", v.IPAddress);
  w.Member("user_agent", v.UserAgent);
  w.Member("request_body", v.RequestBody);
  w.Member("response_status", v.ResponseStatus);
  w.Member("extension_id", v.ExtensionID);
  w.Member("extension_version", v.ExtensionVersion);
  w.Member("token_name", v.TokenName);
  w.Member("created_at", v.CreatedAt);
  w.EndObject();
}

namespace {

// A request body is all or nothing: any decoding error makes it invalid.
template <class T>
std::optional<T> decodeBody(std::string_view body, const json::Fields& fields, T& record) {
  if (json::Decode(body, fields)) return std::nullopt;
  return std::move(record);
}

std::optional<MailAccountCreate> decodeAccount(std::string_view body, const char* type_name) {
  MailAccountCreate v;
  json::Fields f(type_name);
  f.String("name", v.Name)
      .String("imap_host", v.IMAPHost)
      .Int("imap_port", v.IMAPPort)
      .String("smtp_host", v.SMTPHost)
      .Int("smtp_port", v.SMTPPort)
      .String("email", v.Email)
      .String("app_password", v.AppPassword)
      .OptionalBool("save_sent", v.SaveSent);
  return decodeBody(body, f, v);
}

}  // namespace

std::optional<MailAccountCreate> DecodeMailAccountCreate(std::string_view body) {
  return decodeAccount(body, "models.MailAccountCreate");
}

std::optional<MailAccountUpdate> DecodeMailAccountUpdate(std::string_view body) {
  return decodeAccount(body, "models.MailAccountUpdate");
}

std::optional<SendEmailRequest> DecodeSendEmailRequest(std::string_view body) {
  SendEmailRequest v;
  json::Fields f("models.SendEmailRequest");
  f.String("to", v.To).String("subject", v.Subject).String("body", v.Body).Bool("html", v.HTML);
  f.String("cc", v.Cc)
      .String("bcc", v.Bcc)
      .OptionalInt("reply_to_uid", v.ReplyToUID)
      .String("reply_folder", v.ReplyFolder);
  return decodeBody(body, f, v);
}

std::optional<APISettingsUpdate> DecodeAPISettingsUpdate(std::string_view body) {
  APISettingsUpdate v;
  json::Fields f("models.APISettingsUpdate");
  f.OptionalBool("enabled", v.Enabled).OptionalInt("port", v.Port);
  return decodeBody(body, f, v);
}

}  // namespace kvt
