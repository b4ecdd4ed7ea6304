#include "app/routes.h"

#include "api/handlers.h"
#ifdef KVT_SANITIZER_BUILD
#include "core/leak_check.h"
#endif
#include "public_api/handlers.h"

namespace kvt::app {

http::Router BuildRouter() {
  using http::OnDisconnect;
  constexpr auto mail = OnDisconnect::Cancel;
  http::Router r;

  r.Handle("GET", "/server/mail-accounts", api::ListMailAccounts);
  r.Handle("POST", "/server/mail-accounts", api::CreateMailAccount);
  r.Handle("POST", "/server/mail-accounts/test", api::TestMailAccountSettings, mail);
  r.Handle("GET", "/server/mail-accounts/{id}", api::GetMailAccount);
  r.Handle("PUT", "/server/mail-accounts/{id}", api::UpdateMailAccount);
  r.Handle("DELETE", "/server/mail-accounts/{id}", api::DeleteMailAccount);
  r.Handle("POST", "/server/mail-accounts/{id}/test", api::TestMailAccount, mail);
  r.Handle("POST", "/server/mail-accounts/{id}/test-smtp", api::TestSMTPAccount, mail);
  r.Handle("GET", "/server/mail-accounts/{id}/emails", api::GetEmails, mail);
  r.Handle("GET", "/server/mail-accounts/{id}/emails/{emailId}", api::GetEmail, mail);
  r.Handle("GET", "/server/mail-accounts/{id}/search", api::SearchEmails, mail);
  r.Handle("POST", "/server/mail-accounts/{id}/send", api::SendEmailHandler, mail);
  r.Handle("GET", "/server/mail-accounts/{id}/send-options", api::GetSendOptions);
  r.Handle("GET", "/server/mail-accounts/{id}/folders", api::ListFolders, mail);
  r.Handle("GET", "/server/mail-accounts/{id}/folders/{folder}/messages", api::ListFolderMessages,
           mail);
  r.Handle("GET", "/server/mail-accounts/{id}/folders/{folder}/search", api::SearchFolderMessages,
           mail);
  r.Handle("GET", "/server/mail-accounts/{id}/folders/{folder}/messages/{uid}",
           api::GetFolderMessage, mail);
  r.Handle("PATCH", "/server/mail-accounts/{id}/folders/{folder}/messages/{uid}",
           api::UpdateMessageFlags, mail);
  r.Handle("DELETE", "/server/mail-accounts/{id}/folders/{folder}/messages/{uid}",
           api::DeleteFolderMessage, mail);
  r.Handle("GET", "/server/mail-accounts/{id}/folders/{folder}/messages/{uid}/attachments/{part}",
           api::GetMessageAttachment, mail);
  r.Handle("GET", "/server/settings", api::GetAPISettings);
  r.Handle("PUT", "/server/settings", api::UpdateAPISettings);
  r.Handle("GET", "/server/settings/token", api::GetAPIToken);
  r.Handle("POST", "/server/settings/regenerate-token", api::RegenerateAuthToken);
  r.Handle("DELETE", "/server/settings/token", api::RevokeAuthToken);
  r.Handle("GET", "/server/audit-logs", api::ListAuditLogs);
  r.Handle("DELETE", "/server/audit-logs", api::ClearAuditLogs);

  r.Handle("GET", "/api/status", public_api::ServerStatus);
  r.Handle("GET", "/api/openapi.json", public_api::OpenAPIDocument);
  r.Handle("GET", "/api/mails", public_api::PublicAPIHandler, mail);
  r.Handle("POST", "/api/mails/send", public_api::PublicSendMailHandler, mail);
  r.Handle("GET", "/api/mails/folders", public_api::PublicListFolders, mail);
  r.Handle("GET", "/api/mails/message", public_api::PublicGetMessage, mail);
#ifdef KVT_SANITIZER_BUILD
  // Test-only: the integration suite asks for a leak check before it stops the server.
  r.Handle("POST", "/__leak-check", [](const http::Request&) -> Task<http::Response> {
    const bool leaks = RunLeakCheck() == LeakCheckOutcome::LeaksFound;
    http::Response res;
    res.status = leaks ? 500 : 200;
    res.body = leaks ? "leaks found" : "no leaks";
    co_return res;
  });
#endif
  return r;
}

}  // namespace kvt::app
