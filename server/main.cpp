// Start-up, in its fixed order: configuration, start instant, database and migrations, the
// stores and the services the handlers use, the router with its middleware, the console files, the
// start message, the browser launch, and serving until the listener fails or the user asks the
// program to stop. Stopping is start-up in reverse: no new connections, requests in flight end (5 s
// at most), the connections and their mail sessions close, the stores finish their work, the
// database takes in its write-ahead log and closes.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/limits.h"
#include "app/routes.h"
#include "config/config.h"
#include "core/log.h"
#include "db/database.h"
#include "http/server.h"
#include "http/static_files.h"
#include "platform/platform.h"
#include "store/sealed_secrets.h"
#include "store/stores.h"
#include "usecases/oauth_runtime.h"
#include "usecases/services.h"

namespace {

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
  static kvt::http::StopSignal stop;
  kvt::platform::OnStopRequest([] { stop.Request(); });
  kvt::platform::KeepLargeBlocksApart();
  kvt::Config config = kvt::Load();
  const auto started = std::chrono::steady_clock::now();

  auto opened = kvt::db::Initialize(config.Database.Path);
  if (!opened) kvt::LogFatal("Failed to initialize database: " + opened.error().Text());
  kvt::db::Database& db = **opened;
  if (auto err = kvt::db::RunMigrations(db)) {
    kvt::LogFatal("Failed to run migrations: " + err->Text());
  }
  // The data key, and any password or token still stored in the clear sealed with it.
  auto keyring = kvt::store::OpenSecrets(db, config.Database.Path, config.SecretKey);
  if (!keyring) kvt::LogFatal("Failed to open stored secrets: " + keyring.error().Text());
  // The console sessions still alive from earlier runs; older ones are deleted.
  auto sessions = kvt::store::LoadConsoleSessions(
      db, kvt::NowUTC().unix_seconds - kvt::usecases::ConsoleAccess::kSessionSeconds);
  if (!sessions) kvt::LogFatal("Failed to read console sessions: " + sessions.error().Text());
  // From here on the stores' own thread is the only user of the database connection.
  auto stores = std::make_unique<kvt::store::Stores>(
      db, kvt::store::StoreOptions{.audit_max_rows = config.Audit.MaxRows,
                                   .keyring = std::move(*keyring)});
  kvt::usecases::Services services = kvt::usecases::MakeServices(*stores, config, started);
  if (config.Console.RequireKey) {
    auto locked = kvt::usecases::ConsoleAccess::WithNewLink(std::move(*sessions), *stores,
                                                            config.Server.Port);
    if (!locked) kvt::LogFatal("Failed to make the console link: " + locked.error().Text());
    services.console = std::move(*locked);
  }

  kvt::http::Router router = kvt::app::BuildRouter(services);
  static const kvt::http::ConsoleFiles console(kvt::http::EmbeddedConsoleFiles());
  if (!console.HasIndex()) {
    kvt::LogFatal("Failed to get static subdirectory: index.html is not among the embedded files");
  }
  router.Fallback(kvt::app::ConsoleEntry(services, console));

  const std::string address = config.Server.Host + ":" + std::to_string(config.Server.Port);
  const std::string url = "http://" + address;
  kvt::LogLine("KVT Server running on " + url);
  // The link goes to the program's own output alone: whoever can read it may use the console.
  std::string console_url = url;
  if (services.console->Required()) {
    console_url = url + "/?key=" + services.console->LinkKey();
    kvt::LogLine("Console: " + console_url);
  } else {
    kvt::LogLine("Warning: the console is open to every local user (console.require_key is false)");
  }
  if (!config.NoBrowser) {
    openBrowser(console_url, std::chrono::milliseconds(500));
  }

  kvt::http::ServeOptions serving;
  serving.host = config.Server.Host;
  serving.port = config.Server.Port;
  serving.limits = kvt::app::ConnectionLimitsFrom(config.HTTP);
  serving.stop = &stop;
  // Open waits answer and event streams end at once, so that the requests in flight end too;
  // warm sessions log out.
  serving.on_stop = [&services] { kvt::usecases::StopMail(services); };
  serving.work_in_flight = [&services] { return kvt::usecases::MailWorkInFlight(services); };
  serving.after_loops_stop = [&stores, &services] {
    // The sign-ins' listeners go first: their work uses the stores.
    services.oauth->Stop();
    stores.reset();
  };
  if (kvt::Status err = kvt::http::Serve(serving, router)) {
    kvt::LogFatal("Server failed: " + err->Text());
  }
  if (kvt::Status err = kvt::db::Close(db)) {
    kvt::LogLine("Failed to close the database: " + err->Text());
  }
  kvt::LogLine("KVT Server stopped");
  // Nothing is left to flush; the threads that outlive the loops (a browser launch) are not
  // waited for.
  kvt::platform::ExitNow(0);
}
