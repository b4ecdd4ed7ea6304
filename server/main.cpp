// Start-up, in its fixed order: configuration, start instant, database and migrations, the
// process-wide values, the router with its middleware, the console files, the start message,
// the browser launch, and serving until the listener fails.
#include <chrono>
#include <string>
#include <thread>

#include "api/handlers.h"
#include "core/config.h"
#include "core/log.h"
#include "core/process.h"
#include "db/database.h"
#include "http/router.h"
#include "http/server.h"
#include "http/static_files.h"
#include "platform/platform.h"
#include "public_api/handlers.h"

namespace {

using kvt::http::Execution;

// The console API and the public mail endpoints wait on the database and on mail servers, so
// they run on the worker pool; the status endpoint answers on the connection's thread.
kvt::http::Router buildRouter() {
  namespace api = kvt::api;
  namespace public_api = kvt::public_api;
  constexpr auto worker = Execution::Worker;
  kvt::http::Router r;

  r.Handle("GET", "/server/mail-accounts", api::ListMailAccounts, worker);
  r.Handle("POST", "/server/mail-accounts", api::CreateMailAccount, worker);
  r.Handle("GET", "/server/mail-accounts/{id}", api::GetMailAccount, worker);
  r.Handle("PUT", "/server/mail-accounts/{id}", api::UpdateMailAccount, worker);
  r.Handle("DELETE", "/server/mail-accounts/{id}", api::DeleteMailAccount, worker);
  r.Handle("POST", "/server/mail-accounts/{id}/test", api::TestMailAccount, worker);
  r.Handle("POST", "/server/mail-accounts/{id}/test-smtp", api::TestSMTPAccount, worker);
  r.Handle("GET", "/server/mail-accounts/{id}/emails", api::GetEmails, worker);
  r.Handle("GET", "/server/mail-accounts/{id}/emails/{emailId}", api::GetEmail, worker);
  r.Handle("GET", "/server/mail-accounts/{id}/search", api::SearchEmails, worker);
  r.Handle("POST", "/server/mail-accounts/{id}/send", api::SendEmailHandler, worker);
  r.Handle("GET", "/server/settings", api::GetAPISettings, worker);
  r.Handle("PUT", "/server/settings", api::UpdateAPISettings, worker);
  r.Handle("GET", "/server/settings/token", api::GetAPIToken, worker);
  r.Handle("POST", "/server/settings/regenerate-token", api::RegenerateAuthToken, worker);
  r.Handle("DELETE", "/server/settings/token", api::RevokeAuthToken, worker);
  r.Handle("GET", "/server/audit-logs", api::ListAuditLogs, worker);
  r.Handle("DELETE", "/server/audit-logs", api::ClearAuditLogs, worker);

  r.Handle("GET", "/api/status", public_api::ServerStatus, Execution::Inline);
  r.Handle("GET", "/api/mails", public_api::PublicAPIHandler, worker);
  r.Handle("POST", "/api/mails/send", public_api::PublicSendMailHandler, worker);
  return r;
}

// Opens the URL in the default browser after the delay, without waiting for the browser;
// any failure is ignored.
void openBrowser(std::string url, std::chrono::milliseconds delay) {
  std::thread([url = std::move(url), delay] {
    std::this_thread::sleep_for(delay);
    kvt::platform::OpenBrowser(url);
  }).detach();
}

}  // namespace

int main() {
  kvt::platform::PrepareProcess();
  kvt::Config config = kvt::Load();
  const auto started = std::chrono::steady_clock::now();

  if (auto err = kvt::db::Initialize(config.Database.Path)) {
    kvt::LogFatal("Failed to initialize database: " + err->Text());
  }
  if (auto err = kvt::db::RunMigrations()) {
    kvt::LogFatal("Failed to run migrations: " + err->Text());
  }
  kvt::PublishProcessValues({config, started});

  kvt::http::Router router = buildRouter();
  static const kvt::http::ConsoleFiles console(kvt::http::EmbeddedConsoleFiles());
  if (!console.HasIndex()) {
    kvt::LogFatal("Failed to get static subdirectory: index.html is not among the embedded files");
  }
  router.Fallback(
      [](const kvt::http::Request& req, kvt::http::Response& res) { console.Serve(req, res); });

  const std::string address = config.Server.Host + ":" + std::to_string(config.Server.Port);
  const std::string url = "http://" + address;
  kvt::LogLine("KVT Server running on " + url);
  if (auto no = kvt::platform::GetEnv("KVT_NO_BROWSER"); !no || no->empty()) {
    openBrowser(url, std::chrono::milliseconds(500));
  }

  kvt::Error err = kvt::http::Serve({config.Server.Host, config.Server.Port}, router);
  kvt::LogFatal("Server failed: " + err.Text());
}
