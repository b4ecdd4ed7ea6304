#include "usecases/console_access.h"

#include <algorithm>

#include "secrets/tokens.h"

namespace kvt::usecases {

namespace {

constexpr std::string_view kDigestPurpose = "console session";
// 24 random bytes: 32 characters, safe in a URL as they are.
constexpr std::size_t kLinkKeyBytes = 24;
// 33 random bytes: 44 characters without padding, all of them valid in a cookie.
constexpr std::size_t kSessionBytes = 33;

}  // namespace

ConsoleAccess::ConsoleAccess(bool required, std::string link_key,
                             std::vector<store::ConsoleSession> sessions,
                             store::ConsoleSessionStore* store, secrets::Keyring* keys,
                             std::string cookie_name)
    : required_(required),
      link_key_(std::move(link_key)),
      cookie_name_(std::move(cookie_name)),
      store_(store),
      keys_(keys),
      sessions_(std::move(sessions)) {}

std::shared_ptr<ConsoleAccess> ConsoleAccess::Open() {
  return std::make_shared<ConsoleAccess>(false, "", std::vector<store::ConsoleSession>{}, nullptr,
                                         nullptr, "");
}

std::shared_ptr<ConsoleAccess> ConsoleAccess::Locked(std::string link_key,
                                                     std::vector<store::ConsoleSession> sessions,
                                                     store::ConsoleSessionStore& store,
                                                     secrets::Keyring& keys, std::int64_t port) {
  return std::make_shared<ConsoleAccess>(true, std::move(link_key), std::move(sessions), &store,
                                         &keys, "kvt_session_" + std::to_string(port));
}

Result<std::shared_ptr<ConsoleAccess>> ConsoleAccess::WithNewLink(
    std::vector<store::ConsoleSession> sessions, store::Stores& stores, std::int64_t port) {
  auto key = secrets::RandomToken(kLinkKeyBytes);
  if (!key) return key.error();
  return Locked(std::move(*key), std::move(sessions), stores.ConsoleSessions(), stores.Keys(),
                port);
}

bool ConsoleAccess::IsLinkKey(std::string_view key) const {
  return required_ && !link_key_.empty() && secrets::SameSecret(key, link_key_);
}

Result<std::string> ConsoleAccess::digestOf(std::string_view cookie_value) const {
  return keys_->Digest(kDigestPurpose, cookie_value);
}

std::vector<store::ConsoleSession>::iterator ConsoleAccess::findLocked(
    std::string_view cookie_value, const std::string* digest) {
  const auto byID = [this](std::int64_t id) {
    return std::find_if(sessions_.begin(), sessions_.end(),
                        [id](const auto& s) { return s.id == id; });
  };
  if (const auto seen = seen_.find(cookie_value); seen != seen_.end()) return byID(seen->second);
  if (digest == nullptr) return sessions_.end();
  const auto found = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& s) {
    return secrets::SameSecret(s.digest, *digest);
  });
  if (found != sessions_.end()) seen_.emplace(std::string(cookie_value), found->id);
  return found;
}

std::optional<ConsoleAccess::Admission> ConsoleAccess::Admit(std::string_view cookie_value,
                                                             std::int64_t now) {
  if (!required_ || cookie_value.empty()) return std::nullopt;
  std::unique_lock lock(mu_);
  auto found = findLocked(cookie_value, nullptr);
  if (found == sessions_.end()) {
    // Not seen in this run: the digest decides (a session from before a restart, or a guess).
    lock.unlock();
    const auto digest = digestOf(cookie_value);
    if (!digest) return std::nullopt;
    lock.lock();
    found = findLocked(cookie_value, &*digest);
    if (found == sessions_.end()) return std::nullopt;
  }
  if (now - found->last_used_at >= kSessionSeconds) {
    std::erase_if(seen_, [id = found->id](const auto& entry) { return entry.second == id; });
    sessions_.erase(found);  // the store drops it at the next start
    return std::nullopt;
  }
  Admission admitted{found->id, false};
  if (now - found->last_used_at >= kRenewSeconds) {
    found->last_used_at = now;
    store_->Touch(found->id, now);
    admitted.renewed = true;
  }
  return admitted;
}

Task<Result<std::string>> ConsoleAccess::StartSession(std::string user_agent, std::int64_t now) {
  auto value = secrets::RandomToken(kSessionBytes);
  if (!value) co_return value.error();
  auto digest = digestOf(*value);
  if (!digest) co_return digest.error();
  store::ConsoleSession session{0, std::move(*digest), std::move(user_agent), now, now};
  const auto id = co_await store_->Create(session);
  if (!id) co_return Error::Wrap("cannot store the console session", id.error().cause);
  session.id = *id;
  std::optional<std::int64_t> dropped;
  {
    std::lock_guard lock(mu_);
    seen_.emplace(*value, session.id);
    sessions_.push_back(std::move(session));
    if (sessions_.size() > kMaxSessions) {
      const auto oldest = std::min_element(
          sessions_.begin(), sessions_.end(),
          [](const auto& a, const auto& b) { return a.last_used_at < b.last_used_at; });
      dropped = oldest->id;
      std::erase_if(seen_, [id = oldest->id](const auto& entry) { return entry.second == id; });
      sessions_.erase(oldest);
    }
  }
  if (dropped) co_await store_->Delete(*dropped);
  co_return std::move(*value);
}

std::vector<store::ConsoleSession> ConsoleAccess::Sessions(std::int64_t now) const {
  std::vector<store::ConsoleSession> live;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : sessions_) {
      if (now - s.last_used_at < kSessionSeconds) live.push_back(s);
    }
  }
  std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) {
    return a.last_used_at != b.last_used_at ? a.last_used_at > b.last_used_at : a.id > b.id;
  });
  return live;
}

Task<Result<std::int64_t>> ConsoleAccess::EndAll() {
  {
    // Refused from now on, even before the store has forgotten them.
    std::lock_guard lock(mu_);
    sessions_.clear();
    seen_.clear();
  }
  const auto ended = co_await store_->DeleteAll();
  if (!ended) co_return Error::Wrap("cannot end the console sessions", ended.error().cause);
  co_return *ended;
}

}  // namespace kvt::usecases
