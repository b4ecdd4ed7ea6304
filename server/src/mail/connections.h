#pragma once
// The IMAP connections of the stored accounts. At most `most` are open at once per account,
// folder watches included (they never take the last place, which stays for calls); a call
// beyond waits for a place until its connect deadline. An operation that ends with its
// connection sound leaves it signed in for the account's next call (a warm session, at most
// `warm` of them per account); a warm session logs out `keep_alive` after its last use, when
// its account changes or goes, and at shutdown.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/task.h"
#include "mail/account.h"
#include "mail/conversation.h"
#include "mail/imap/exchange.h"

namespace kvt::mail {

struct ConnectionLimits {
  std::size_t most = 3;
  std::size_t warm = 2;
  std::chrono::milliseconds keep_alive{std::chrono::seconds(60)};  // 0: no session is kept
};

// A place among an account's connections, given back when destroyed.
class ConnectionSlot {
 public:
  virtual ~ConnectionSlot() = default;
};

class AccountConnections {
 public:
  explicit AccountConnections(ConnectionLimits limits = {});
  ~AccountConnections();
  AccountConnections(const AccountConnections&) = delete;
  AccountConnections& operator=(const AccountConnections&) = delete;

  enum class Outcome {
    done,
    // The warm session had died before it answered (closed by the server, dropped on the
    // way) and the operation did nothing: make it again with `fresh`.
    warm_session_died,
  };
  // Carries the operation of the stored account: on one of its warm sessions, unless `fresh`,
  // else on a new connection once the account has room for one. Without room by `room_by`
  // the operation fails to connect.
  Task<Outcome> Carry(const Account& account, imap::Exchange& op, Clock::time_point room_by,
                      bool fresh = false);
  // A place for a long-lived connection of the account (a folder watch), waited for until
  // `until`. None: no room by then, or the program stops.
  Task<std::unique_ptr<ConnectionSlot>> Reserve(std::int64_t account_id, Clock::time_point until);

  // The account changed or went: its warm sessions log out, and those in use close after
  // their call.
  void CloseAccount(std::int64_t account_id);
  // Every warm session logs out; no call gets a place any more.
  void Shutdown();
  // Whether a warm session is still logging out.
  bool Closing() const;

  struct Counts {
    std::size_t open = 0;  // places taken: connections in use, warm, closing, and watches'
    std::size_t warm = 0;
  };
  Counts CountsOf(std::int64_t account_id) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kvt::mail
