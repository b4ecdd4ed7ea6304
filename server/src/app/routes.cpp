#include "app/routes.h"

#include "console_api/handlers.h"
#include "console_api/session_check.h"
#ifdef KVT_SANITIZER_BUILD
#include "core/leak_check.h"
#endif
#include "public_api/handlers.h"
#include "public_api/route.h"

namespace kvt::app {

namespace {

using BoundHandler = Task<http::Response> (*)(const usecases::Services&, const http::Request&);

// The route's handler with the services bound; they outlive the router.
http::Handler bind(const usecases::Services& services, BoundHandler handler) {
  return [&services, handler](const http::Request& req) { return handler(services, req); };
}

}  // namespace

http::Router BuildRouter(const usecases::Services& services) {
  using http::OnDisconnect;
  constexpr auto mail = OnDisconnect::Cancel;
  http::Router r;
  const auto with = [&services](BoundHandler handler) { return bind(services, handler); };

  // No console route runs for a caller without a session; nor does a 404 or 405 tell it which
  // routes there are.
  r.GuardGroup("server", [&services](const http::Request& req, http::Response& res) {
    return console_api::RefuseWithoutSession(services, req, res);
  });
  r.Handle("GET", "/server/mail-accounts", with(console_api::ListMailAccounts));
  r.Handle("POST", "/server/mail-accounts", with(console_api::CreateMailAccount));
  r.Handle("POST", "/server/mail-accounts/test", with(console_api::TestMailAccountSettings), mail);
  r.Handle("GET", "/server/mail-accounts/{id}", with(console_api::GetMailAccount));
  r.Handle("PUT", "/server/mail-accounts/{id}", with(console_api::UpdateMailAccount));
  r.Handle("DELETE", "/server/mail-accounts/{id}", with(console_api::DeleteMailAccount));
  r.Handle("POST", "/server/mail-accounts/{id}/test", with(console_api::TestMailAccount), mail);
  r.Handle("POST", "/server/mail-accounts/{id}/test-smtp", with(console_api::TestSMTPAccount),
           mail);
  r.Handle("GET", "/server/mail-accounts/{id}/emails", with(console_api::GetEmails), mail);
  r.Handle("GET", "/server/mail-accounts/{id}/emails/{emailId}", with(console_api::GetEmail), mail);
  r.Handle("GET", "/server/mail-accounts/{id}/search", with(console_api::SearchEmails), mail);
  r.Handle("POST", "/server/mail-accounts/{id}/send", with(console_api::SendEmailHandler), mail);
  r.Handle("GET", "/server/mail-accounts/{id}/send-options", with(console_api::GetSendOptions));
  r.Handle("GET", "/server/mail-accounts/{id}/folders", with(console_api::ListFolders), mail);
  r.Handle("GET", "/server/mail-accounts/{id}/folders/{folder}/messages",
           with(console_api::ListFolderMessages), mail);
  r.Handle("GET", "/server/mail-accounts/{id}/folders/{folder}/search",
           with(console_api::SearchFolderMessages), mail);
  r.Handle("GET", "/server/mail-accounts/{id}/folders/{folder}/messages/{uid}",
           with(console_api::GetFolderMessage), mail);
  r.Handle("PATCH", "/server/mail-accounts/{id}/folders/{folder}/messages/{uid}",
           with(console_api::UpdateMessageFlags), mail);
  r.Handle("DELETE", "/server/mail-accounts/{id}/folders/{folder}/messages/{uid}",
           with(console_api::DeleteFolderMessage), mail);
  r.Handle("GET", "/server/mail-accounts/{id}/folders/{folder}/messages/{uid}/attachments/{part}",
           with(console_api::GetMessageAttachment), mail);
  r.Handle("GET", "/server/mail-accounts/{id}/folders/{folder}/wait",
           with(console_api::WaitFolderMessages), mail);
  r.Handle("GET", "/server/events", with(console_api::StreamFolderEvents));
  r.Handle("GET", "/server/settings", with(console_api::GetAPISettings));
  r.Handle("PUT", "/server/settings", with(console_api::UpdateAPISettings));
  r.Handle("GET", "/server/settings/token", with(console_api::GetAPIToken));
  r.Handle("POST", "/server/settings/regenerate-token", with(console_api::RegenerateAuthToken));
  r.Handle("DELETE", "/server/settings/token", with(console_api::RevokeAuthToken));
  r.Handle("GET", "/server/oauth/providers", with(console_api::ListOAuthProviders));
  r.Handle("PUT", "/server/oauth/providers/{name}", with(console_api::PutOAuthProvider));
  r.Handle("POST", "/server/oauth/start", with(console_api::StartOAuthSignIn));
  r.Handle("GET", "/server/oauth/flows/{state}", with(console_api::GetOAuthSignIn));
  r.Handle("GET", "/server/oauth/accounts", with(console_api::ListOAuthAccounts));
  r.Handle("GET", "/server/tokens", with(console_api::ListAPITokens));
  r.Handle("POST", "/server/tokens", with(console_api::CreateAPIToken));
  r.Handle("GET", "/server/tokens/usage", with(console_api::GetAPITokenUsage));
  r.Handle("DELETE", "/server/tokens/{id}", with(console_api::RevokeAPIToken));
  r.Handle("GET", "/server/audit-logs", with(console_api::ListAuditLogs));
  r.Handle("DELETE", "/server/audit-logs", with(console_api::ClearAuditLogs));
  r.Handle("GET", "/server/sessions", with(console_api::ListConsoleSessions));
  r.Handle("DELETE", "/server/sessions", with(console_api::EndConsoleSessions));

  r.Handle("GET", "/api/status", with(public_api::ServerStatus));
  r.Handle("GET", "/api/openapi.json", public_api::OpenAPIDocument);
  // The public mail calls run inside the one wrapper that gates, envelopes and audits them;
  // each names what an extension token must be allowed to call it.
  const auto gated = [&services](public_api::PublicHandler handler, bool with_query,
                                 TokenScope scope) {
    return public_api::PublicRoute(services, handler, with_query, scope);
  };
  using enum TokenScope;
  r.Handle("GET", "/api/mails", gated(public_api::ListOrSearchMails, true, kRead), mail);
  r.Handle("POST", "/api/mails/send", gated(public_api::SendMail, false, kSend), mail);
  r.Handle("GET", "/api/mails/folders", gated(public_api::ListFolders, false, kRead), mail);
  r.Handle("GET", "/api/mails/message", gated(public_api::GetMessage, false, kRead), mail);
  r.Handle("PATCH", "/api/mails/message", gated(public_api::UpdateMessage, false, kModify), mail);
  r.Handle("DELETE", "/api/mails/message", gated(public_api::DeleteMessage, false, kModify), mail);
  r.Handle("GET", "/api/mails/wait", gated(public_api::WaitForMails, false, kRead), mail);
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

http::Handler ConsoleEntry(const usecases::Services& services, const http::ConsoleFiles& files) {
  return [&services, &files](const http::Request& req) -> Task<http::Response> {
    http::Response page;
    files.Serve(req, page);
    if (req.method == "GET" && req.path == "/" && req.Query("key") &&
        services.console->Required()) {
      http::Response answer = co_await console_api::OpenConsoleLink(services, req, std::move(page));
      co_return answer;
    }
    co_return page;
  };
}

}  // namespace kvt::app
