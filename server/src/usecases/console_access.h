#pragma once
// Who may use the console: the browsers that opened the link printed at start. The link's key
// lives in this run's memory alone; the sessions it opens last 30 days from their last use and
// outlive restarts (the store keeps a keyed digest of each). Every console call is checked here,
// in memory, with no database round trip: a cookie seen before is looked up as it is, and only a
// new one (after a restart) costs a digest.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "secrets/keyring.h"
#include "store/console_sessions.h"
#include "store/stores.h"

namespace kvt::usecases {

class ConsoleAccess {
 public:
  static constexpr std::int64_t kSessionSeconds = 30 * 24 * 3600;
  // Older sessions end first beyond this many.
  static constexpr std::size_t kMaxSessions = 50;
  // A use moves a session's stored last use (and renews its cookie) at most this often.
  static constexpr std::int64_t kRenewSeconds = 60;

  // Every local caller may use the console: no link, no sessions.
  static std::shared_ptr<ConsoleAccess> Open();
  // Locked behind a new random link key, with the sessions that outlived earlier runs.
  static Result<std::shared_ptr<ConsoleAccess>> WithNewLink(
      std::vector<store::ConsoleSession> sessions, store::Stores& stores, std::int64_t port);
  // Only the holders of a session; link_key opens new ones.
  static std::shared_ptr<ConsoleAccess> Locked(std::string link_key,
                                               std::vector<store::ConsoleSession> sessions,
                                               store::ConsoleSessionStore& store,
                                               secrets::Keyring& keys, std::int64_t port);

  bool Required() const { return required_; }
  // The session cookie's name: one a port, so that two programs on one machine keep their own
  // sessions (cookies do not tell ports apart).
  const std::string& CookieName() const { return cookie_name_; }
  const std::string& LinkKey() const { return link_key_; }
  // Compared in constant time.
  bool IsLinkKey(std::string_view key) const;

  struct Admission {
    std::int64_t session_id = 0;
    bool renewed = false;  // the cookie's lifetime starts again: send it anew
  };
  // The live session that the cookie value names; its last use moves to now (Unix seconds).
  std::optional<Admission> Admit(std::string_view cookie_value, std::int64_t now);

  // A new session for the browser that opened the link: its cookie value.
  Task<Result<std::string>> StartSession(std::string user_agent, std::int64_t now);

  // The live sessions, the most recently used first.
  std::vector<store::ConsoleSession> Sessions(std::int64_t now) const;
  // Ends every session; the number ended.
  Task<Result<std::int64_t>> EndAll();

  ConsoleAccess(bool required, std::string link_key, std::vector<store::ConsoleSession> sessions,
                store::ConsoleSessionStore* store, secrets::Keyring* keys, std::string cookie_name);

 private:
  Result<std::string> digestOf(std::string_view cookie_value) const;
  // With mu_ held: the session of the cookie, by the cookies seen before or else by its digest.
  std::vector<store::ConsoleSession>::iterator findLocked(std::string_view cookie_value,
                                                          const std::string* digest);

  const bool required_;
  const std::string link_key_;
  const std::string cookie_name_;
  store::ConsoleSessionStore* store_;
  secrets::Keyring* keys_;
  mutable std::mutex mu_;
  std::vector<store::ConsoleSession> sessions_;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  // The cookies of live sessions seen in this run, held in memory alone, by value: their ids.
  std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>> seen_;
};

}  // namespace kvt::usecases
