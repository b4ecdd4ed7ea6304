#pragma once
// What the handlers of both APIs work with, built once by start-up (or by a test) and handed to
// the router: the stores, the mail services and the figures the status endpoint reports.
#include <chrono>
#include <memory>

#include "config/config.h"
#include "core/background.h"
#include "core/error.h"
#include "core/task.h"
#include "core/time_text.h"
#include "mail/account.h"
#include "mail/deadlines.h"
#include "mail/mail_client.h"
#include "mail/watches.h"
#include "store/stores.h"
#include "usecases/console_access.h"
#include "usecases/wait_slots.h"

namespace kvt::usecases {

class OAuthRuntime;

struct Services {
  store::Stores& stores;
  mail::MailClient mail;
  Config config;
  std::chrono::steady_clock::time_point started;
  // The wall clock of answers (envelope timestamps, the status time); tests may pin it.
  TimePoint (*now)() = NowUTC;
  // OAuth2 sign-ins under way, their listeners, the token endpoint and the refreshes in flight.
  std::shared_ptr<OAuthRuntime> oauth;
  // The folder watches that waits and event streams share; shut down when the program stops.
  std::shared_ptr<mail::Watches> watches = std::make_shared<mail::Watches>();
  // The IMAP connections and warm sessions of the stored accounts (those of `mail` and
  // `watches`); none when every call has its own connection.
  std::shared_ptr<mail::AccountConnections> connections = nullptr;
  // Who may use the console; open to every local caller unless start-up locks it.
  std::shared_ptr<ConsoleAccess> console = ConsoleAccess::Open();
  // Sent copies still being stored: a stop lets them finish.
  std::shared_ptr<WorkCount> background = std::make_shared<WorkCount>();
  // Waits open at once over the public API.
  std::shared_ptr<WaitSlots> public_waits = std::make_shared<WaitSlots>(32);
};

// The stored account's servers and address, with its password; a missing account is the store's
// failure. Mail calls take it through WithSignIn (usecases/mail_calls.h), which gives an OAuth2
// account its access token.
Task<store::Outcome<mail::Account>> MailAccountOf(const Services& s, std::int64_t id);

// The account changed or went: its watches and warm sessions close, as they signed in with what
// it held before.
void AccountChanged(const Services& s, std::int64_t id);

// The mail connections close: waits and event streams end, warm sessions log out.
void StopMail(const Services& s);
// Mail work that a stop waits for: sent copies being stored, warm sessions logging out.
bool MailWorkInFlight(const Services& s);

// The mail module's deadlines, shortened where the configuration's test knobs say so.
mail::Deadlines MailDeadlines(const MailDeadlineKnobs& knobs);

// The services over stores, with a mail client over the network that keeps the configured
// deadlines.
Services MakeServices(store::Stores& stores, Config config,
                      std::chrono::steady_clock::time_point started);

}  // namespace kvt::usecases
