#include "mail/connections.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "mail/imap/sign_off.h"
#include "mail/net/link.h"

namespace kvt::mail {
namespace {

namespace asio = boost::asio;
using net::Link;
using net::Strand;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// How long a closing warm session waits for the answer to its LOGOUT.
constexpr std::chrono::seconds kSignOffWait{1};

// Who a warm session is signed in as, and where: after the account's settings changed, a call
// does not take a session of the old ones.
using Identity = std::tuple<std::string, std::string, std::int64_t>;
Identity identityOf(const Account& a) { return {a.address, a.imap.host, a.imap.port}; }

struct WarmSession {
  std::unique_ptr<Link> link;
  imap::SignedIn state;
  Identity who;
};

// A warm session waiting for its next call. Its keep-alive coroutine owns it (and its timer),
// so that a session still warm when the event loops go goes with them.
struct Idle {
  std::weak_ptr<WarmSession> session;
  std::weak_ptr<asio::steady_timer> keep_alive;  // on the link's strand
  Identity who;
};

// A call or a watch waiting for a place among the account's connections.
struct Waiter {
  Waiter(asio::any_io_executor ex, bool w, bool f, Identity i)
      : timer(std::move(ex)), watch(w), fresh(f), who(std::move(i)) {}
  asio::steady_timer timer;  // on the waiter's strand; cancelled to wake it
  bool watch;
  bool fresh;  // a new connection, not a warm session
  Identity who;
  // Under the lock:
  bool granted = false;
  bool refused = false;  // the program stops
  std::shared_ptr<WarmSession> warm;
  std::uint64_t generation = 0;
};

struct Places {
  std::size_t open = 0;     // taken: connections in use, warm, closing, and watches' places
  std::size_t watches = 0;  // of them, held by watches
  std::size_t closing = 0;  // of them, warm sessions logging out
  std::uint64_t generation = 0;  // one more each time the account changes
  std::vector<Idle> idle;        // the most recently used last
  std::deque<std::shared_ptr<Waiter>> waiters;
};

struct Grant {
  std::shared_ptr<WarmSession> warm;  // none: a new connection may open
  std::uint64_t generation = 0;
};

void wake(const std::shared_ptr<Waiter>& w) {
  asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
}

// The session, out of the idle list's hands: its keep-alive stops.
std::shared_ptr<WarmSession> takeOut(const Idle& idle) {
  auto session = idle.session.lock();
  if (session) {
    asio::post(session->link->OnStrand(), [t = idle.keep_alive] {
      if (auto timer = t.lock()) timer->cancel();
    });
  }
  return session;
}

// An operation that gets no connection fails as a connection that could not be made.
void refuse(Conversation& op, std::string why) {
  Action a = op.Step(Event::Start(Clock::now()));
  while (a.type != Action::Type::finish) a = op.Step(Event::Failed(why, Clock::now()));
}

}  // namespace

struct AccountConnections::Impl : std::enable_shared_from_this<AccountConnections::Impl> {
  ConnectionLimits limits;
  mutable std::mutex mu;
  bool stopping = false;
  std::map<std::int64_t, Places> accounts;

  bool hasRoomLocked(const Places& p, bool watch) const {
    if (p.open >= limits.most) return false;
    return !watch || p.watches + 1 < limits.most;
  }

  std::shared_ptr<WarmSession> takeIdleLocked(Places& p, const Identity& who) {
    for (std::size_t i = p.idle.size(); i-- > 0;) {  // the most recently used first
      if (p.idle[i].who != who) continue;
      auto session = takeOut(p.idle[i]);
      p.idle.erase(p.idle.begin() + static_cast<std::ptrdiff_t>(i));
      if (session) return session;
    }
    return nullptr;
  }

  // Under the lock: the warm session logs out in the background and keeps its place until done.
  void closeLocked(std::int64_t id, Places& p, std::shared_ptr<WarmSession> session) {
    ++p.closing;
    const Strand strand = session->link->OnStrand();
    asio::co_spawn(strand, signOff(shared_from_this(), id, std::move(session)), asio::detached);
  }

  static Task<void> signOff(std::shared_ptr<Impl> self, std::int64_t id,
                            std::shared_ptr<WarmSession> session) {
    co_await asio::this_coro::throw_if_cancelled(false);
    imap::SignOff bye(session->state, kSignOffWait);
    co_await net::Drive(bye, *session->link);
    session->link->Close();
    session.reset();
    self->release(id, false, true);
  }

  // Under the lock: free places and warm sessions go to the waiters that may take them, in the
  // order they came.
  void serveLocked(std::int64_t id, Places& p) {
    for (auto it = p.waiters.begin(); it != p.waiters.end();) {
      Waiter& w = **it;
      if (stopping) {
        w.refused = true;
      } else if (auto warm = (w.watch || w.fresh) ? nullptr : takeIdleLocked(p, w.who)) {
        w.warm = std::move(warm);
        w.granted = true;
      } else if (hasRoomLocked(p, w.watch)) {
        ++p.open;
        if (w.watch) ++p.watches;
        w.granted = true;
      } else {
        // No room: a warm session this waiter cannot use makes room by closing.
        if (p.closing == 0 && !p.idle.empty() && (!w.watch || p.watches + 1 < limits.most)) {
          auto oldest = takeOut(p.idle.front());
          p.idle.erase(p.idle.begin());
          if (oldest) closeLocked(id, p, std::move(oldest));
        }
        ++it;
        continue;
      }
      w.generation = p.generation;
      wake(*it);
      it = p.waiters.erase(it);
    }
  }

  void forgetIfUnusedLocked(std::int64_t id) {
    auto it = accounts.find(id);
    if (it == accounts.end()) return;
    const Places& p = it->second;
    if (p.open == 0 && p.idle.empty() && p.waiters.empty()) accounts.erase(it);
  }

  void release(std::int64_t id, bool watch, bool closing) {
    std::lock_guard lock(mu);
    Places& p = accounts[id];
    --p.open;
    if (watch) --p.watches;
    if (closing) --p.closing;
    serveLocked(id, p);
    forgetIfUnusedLocked(id);
  }

  // An operation left its connection signed in: kept warm, handed to a waiting call, or closed.
  void giveBack(std::int64_t id, std::uint64_t generation, std::shared_ptr<WarmSession> session) {
    std::lock_guard lock(mu);
    Places& p = accounts[id];
    if (stopping || generation != p.generation || limits.keep_alive.count() <= 0 ||
        p.idle.size() >= limits.warm) {
      closeLocked(id, p, std::move(session));
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(session->link->OnStrand());
    p.idle.push_back({session, timer, session->who});
    const Strand strand = session->link->OnStrand();
    asio::co_spawn(strand, keepAlive(shared_from_this(), id, std::move(session), std::move(timer)),
                   asio::detached);
    serveLocked(id, p);
  }

  // Closes the warm session when it was not taken within the keep-alive.
  static Task<void> keepAlive(std::shared_ptr<Impl> self, std::int64_t id,
                              std::shared_ptr<WarmSession> session,
                              std::shared_ptr<asio::steady_timer> timer) {
    timer->expires_after(self->limits.keep_alive);
    co_await timer->async_wait(tuple);
    std::lock_guard lock(self->mu);
    auto found = self->accounts.find(id);
    if (found == self->accounts.end()) co_return;
    Places& p = found->second;
    auto it = std::find_if(p.idle.begin(), p.idle.end(), [&](const Idle& i) {
      return i.keep_alive.lock() == timer;
    });
    if (it == p.idle.end()) co_return;  // taken meanwhile
    p.idle.erase(it);
    self->closeLocked(id, p, std::move(session));
  }

  // A place (or a warm session) for the account, waited for until `until`; on the caller's
  // strand.
  Task<std::optional<Grant>> acquire(std::int64_t id, Identity who, Clock::time_point until,
                                     bool watch, bool fresh) {
    auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor, watch, fresh,
                                      std::move(who));
    {
      std::lock_guard lock(mu);
      if (stopping) co_return std::nullopt;
      Places& p = accounts[id];
      p.waiters.push_back(w);
      serveLocked(id, p);
    }
    while (true) {
      const bool gave_up = Clock::now() >= until ||
                           (co_await asio::this_coro::cancellation_state).cancelled() !=
                               asio::cancellation_type::none;
      {
        std::lock_guard lock(mu);
        if (w->granted) co_return Grant{std::move(w->warm), w->generation};
        if (w->refused) co_return std::nullopt;
        if (gave_up) {
          std::erase(accounts[id].waiters, w);
          forgetIfUnusedLocked(id);
          co_return std::nullopt;
        }
      }
      w->timer.expires_at(until);
      co_await w->timer.async_wait(tuple);
    }
  }

  static Task<void> driveOnLink(imap::Exchange& op, Link& link) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await net::Drive(op, link);
    if (!op.Kept()) link.Close();
  }

  static Task<Outcome> carry(std::shared_ptr<Impl> self, Strand strand, std::int64_t id,
                             Identity who, imap::Exchange& op, Clock::time_point room_by,
                             bool fresh) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto grant = co_await self->acquire(id, who, room_by, false, fresh);
    if (!grant) {
      const bool stopping = [&] {
        std::lock_guard lock(self->mu);
        return self->stopping;
      }();
      refuse(op, stopping ? "the program is stopping"
                          : "too many connections to this account at once");
      co_return Outcome::done;
    }
    std::shared_ptr<WarmSession> session = std::move(grant->warm);
    if (session) {
      op.Resume(session->state);
    } else {
      session = std::make_shared<WarmSession>();
      session->link = std::make_unique<Link>(strand);
      session->who = std::move(who);
    }
    // Without keep-alive the operation logs out before it answers, as a call of its own would.
    if (self->limits.keep_alive.count() > 0) op.KeepConnection();
    co_await asio::co_spawn(session->link->OnStrand(), driveOnLink(op, *session->link),
                            asio::use_awaitable);
    if (auto kept = op.Kept()) {
      session->state = std::move(*kept);
      self->giveBack(id, grant->generation, std::move(session));
    } else {
      session.reset();
      self->release(id, false, false);
    }
    co_return op.FoundConnectionDead() ? Outcome::warm_session_died : Outcome::done;
  }
};

namespace {

struct WatchSlot : ConnectionSlot {
  WatchSlot(std::shared_ptr<AccountConnections::Impl> i, std::int64_t a)
      : impl(std::move(i)), id(a) {}
  ~WatchSlot() override { impl->release(id, true, false); }
  std::shared_ptr<AccountConnections::Impl> impl;
  std::int64_t id;
};

}  // namespace

AccountConnections::AccountConnections(ConnectionLimits limits)
    : impl_(std::make_shared<Impl>()) {
  impl_->limits = limits;
}

AccountConnections::~AccountConnections() = default;

Task<AccountConnections::Outcome> AccountConnections::Carry(const Account& account,
                                                            imap::Exchange& op,
                                                            Clock::time_point room_by,
                                                            bool fresh) {
  if (co_await net::Canceled()) {
    Event event = Event::Start(Clock::now());
    while (op.Step(event).type != Action::Type::finish) event = Event::Canceled(Clock::now());
    co_return Outcome::done;
  }
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, Impl::carry(impl_, strand, account.id, identityOf(account), op, room_by, fresh),
      asio::use_awaitable);
}

Task<std::unique_ptr<ConnectionSlot>> AccountConnections::Reserve(std::int64_t account_id,
                                                                  Clock::time_point until) {
  auto grant = co_await impl_->acquire(account_id, {}, until, true, true);
  if (!grant) co_return nullptr;
  co_return std::make_unique<WatchSlot>(impl_, account_id);
}

void AccountConnections::CloseAccount(std::int64_t account_id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->accounts.find(account_id);
  if (it == impl_->accounts.end()) return;
  Places& p = it->second;
  ++p.generation;
  for (auto& idle : std::exchange(p.idle, {})) {
    if (auto session = takeOut(idle)) impl_->closeLocked(account_id, p, std::move(session));
  }
}

void AccountConnections::Shutdown() {
  std::lock_guard lock(impl_->mu);
  impl_->stopping = true;
  for (auto& [id, p] : impl_->accounts) {
    for (auto& idle : std::exchange(p.idle, {})) {
      if (auto session = takeOut(idle)) impl_->closeLocked(id, p, std::move(session));
    }
    impl_->serveLocked(id, p);  // the waiters hear that the program stops
  }
}

bool AccountConnections::Closing() const {
  std::lock_guard lock(impl_->mu);
  for (const auto& [id, p] : impl_->accounts) {
    if (p.closing > 0) return true;
  }
  return false;
}

AccountConnections::Counts AccountConnections::CountsOf(std::int64_t account_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->accounts.find(account_id);
  if (it == impl_->accounts.end()) return {};
  return {it->second.open, it->second.idle.size()};
}

}  // namespace kvt::mail
