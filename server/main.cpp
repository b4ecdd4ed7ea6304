// Start-up, in its fixed order: configuration, start instant, database and migrations, the
// process-wide values, the router with its middleware, the console files, the start message,
// the browser launch, and serving until the listener fails or the user asks the program to stop.
// Stopping is start-up in reverse: no new connections, requests in flight end (5 s at most), the
// connections and their mail sessions close, the stores finish their work, the database takes
// in its write-ahead log and closes.
#include <chrono>
#include <string>
#include <thread>

#include "app/routes.h"
#include "core/config.h"
#include "core/knobs.h"
#include "core/log.h"
#include "core/process.h"
#include "db/database.h"
#include "http/server.h"
#include "http/static_files.h"
#include "platform/platform.h"
#include "store/sealed_secrets.h"
#include "store/stores.h"

namespace {

// Test-only knobs, like the mail deadlines': KVT_HTTP_HEADER_TIMEOUT_MS, KVT_HTTP_IDLE_TIMEOUT_MS
// and KVT_HTTP_BODY_TIMEOUT_MS (positive whole milliseconds) shorten the connection deadlines.
kvt::http::ConnectionLimits connectionLimits() {
  kvt::http::ConnectionLimits limits;
  auto apply = [](const char* name, std::chrono::milliseconds& target) {
    const auto text = kvt::platform::GetEnv(name);
    kvt::ApplyMillisecondsKnob(text ? std::optional<std::string_view>(*text) : std::nullopt, target);
  };
  apply("KVT_HTTP_HEADER_TIMEOUT_MS", limits.header);
  apply("KVT_HTTP_IDLE_TIMEOUT_MS", limits.idle);
  apply("KVT_HTTP_BODY_TIMEOUT_MS", limits.body_stall);
  return limits;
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
  static kvt::http::StopSignal stop;
  kvt::platform::OnStopRequest([] { stop.Request(); });
  kvt::platform::KeepLargeBlocksApart();
  kvt::Config config = kvt::Load();
  const auto started = std::chrono::steady_clock::now();

  if (auto err = kvt::db::Initialize(config.Database.Path)) {
    kvt::LogFatal("Failed to initialize database: " + err->Text());
  }
  if (auto err = kvt::db::RunMigrations()) {
    kvt::LogFatal("Failed to run migrations: " + err->Text());
  }
  // The data key, and any password or token still stored in the clear sealed with it.
  auto keyring = kvt::store::OpenSecrets(kvt::db::Shared(), config.Database.Path);
  if (!keyring) kvt::LogFatal("Failed to open stored secrets: " + keyring.error().Text());
  kvt::PublishProcessValues({config, started});
  // From here on the stores' own thread is the only user of the database connection.
  kvt::store::Start(kvt::db::Shared(),
                    {.audit_max_rows = config.Audit.MaxRows, .keyring = std::move(*keyring)});

  kvt::http::Router router = kvt::app::BuildRouter();
  static const kvt::http::ConsoleFiles console(kvt::http::EmbeddedConsoleFiles());
  if (!console.HasIndex()) {
    kvt::LogFatal("Failed to get static subdirectory: index.html is not among the embedded files");
  }
  router.Fallback([](const kvt::http::Request& req) -> kvt::Task<kvt::http::Response> {
    kvt::http::Response res;
    console.Serve(req, res);
    co_return res;
  });

  const std::string address = config.Server.Host + ":" + std::to_string(config.Server.Port);
  const std::string url = "http://" + address;
  kvt::LogLine("KVT Server running on " + url);
  if (auto no = kvt::platform::GetEnv("KVT_NO_BROWSER"); !no || no->empty()) {
    openBrowser(url, std::chrono::milliseconds(500));
  }

  kvt::http::ServeOptions serving;
  serving.host = config.Server.Host;
  serving.port = config.Server.Port;
  serving.limits = connectionLimits();
  serving.stop = &stop;
  serving.after_loops_stop = [] { kvt::store::Stop(); };
  if (kvt::Status err = kvt::http::Serve(serving, router)) {
    kvt::LogFatal("Server failed: " + err->Text());
  }
  if (kvt::Status err = kvt::db::Close()) {
    kvt::LogLine("Failed to close the database: " + err->Text());
  }
  kvt::LogLine("KVT Server stopped");
  // Nothing is left to flush; the threads that outlive the loops (a browser launch) are not
  // waited for.
  kvt::platform::ExitNow(0);
}
