#include "usecases/services.h"

#include <utility>

#include "usecases/oauth_runtime.h"

namespace kvt::usecases {

namespace {

// A token endpoint answers at once or not at all.
constexpr std::chrono::milliseconds kTokenEndpointTimeout{30'000};

}  // namespace

mail::Deadlines MailDeadlines(const MailDeadlineKnobs& knobs) {
  mail::Deadlines d;
  if (knobs.Connect) d.connect = *knobs.Connect;
  if (knobs.Reply) d.reply = *knobs.Reply;
  if (knobs.Total) d.total = *knobs.Total;
  return d;
}

Task<store::Outcome<mail::Account>> MailAccountOf(const Services& s, std::int64_t id) {
  auto stored = co_await s.stores.Accounts().Credentials(id);
  if (!stored) co_return stored.error();
  co_return mail::AccountFrom(std::move(*stored));
}

void AccountChanged(const Services& s, std::int64_t id) {
  s.watches->CloseAccount(id);
  if (s.connections) s.connections->CloseAccount(id);
}

bool MailWorkInFlight(const Services& s) {
  return s.background->Busy() || (s.connections && s.connections->Closing());
}

void StopMail(const Services& s) {
  s.watches->Shutdown();
  if (s.connections) s.connections->Shutdown();
}

Services MakeServices(store::Stores& stores, Config config,
                      std::chrono::steady_clock::time_point started) {
  const mail::Deadlines deadlines = MailDeadlines(config.Mail);
  mail::ConnectionLimits limits;
  limits.keep_alive = std::chrono::seconds(config.MailSessions.KeepAliveSeconds);
  auto connections = std::make_shared<mail::AccountConnections>(limits);
  Services s{stores, mail::MailClient(deadlines, connections), std::move(config), started, NowUTC,
             std::make_shared<OAuthRuntime>(NetworkTokenEndpoint(kTokenEndpointTimeout))};
  s.watches = std::make_shared<mail::Watches>(s.mail.SessionCarrier(), deadlines,
                                              mail::WatchTimes{}, connections);
  s.connections = std::move(connections);
  return s;
}

}  // namespace kvt::usecases
