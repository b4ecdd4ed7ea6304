#include "secrets/keyring.h"

#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "platform/platform.h"
#include "secrets/tokens.h"

namespace kvt::secrets {

namespace {

constexpr std::string_view kKeyFileName = "kvt.key";

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(platform::PathFromUTF8(path), ec);
}

// The first free name of path.unusable, path.unusable-2, ...
std::string asideName(const std::string& path) {
  std::string name = path + ".unusable";
  for (int n = 2; exists(name); ++n) name = path + ".unusable-" + std::to_string(n);
  return name;
}

}  // namespace

std::string KeyFilePathFor(const std::string& database_path) {
  if (database_path.empty() || database_path == ":memory:" || database_path.starts_with("file:"))
    return {};
  const std::size_t slash = database_path.find_last_of(platform::PathSeparators());
  if (slash == std::string::npos) return std::string(kKeyFileName);
  return database_path.substr(0, slash + 1) + std::string(kKeyFileName);
}

Keyring::Keyring(std::string path) : path_(std::move(path)) {}

std::shared_ptr<Keyring> Keyring::WithKey(const DataKey& key) {
  auto ring = std::make_shared<Keyring>(std::string());
  ring->key_ = key;
  return ring;
}

Result<std::shared_ptr<Keyring>> Keyring::InMemory() {
  auto key = DataKey::Random();
  if (!key) return Error("no random bytes for a data key");
  return WithKey(*key);
}

Result<std::shared_ptr<Keyring>> Keyring::FromFile(std::string path, bool make_missing) {
  auto ring = std::make_shared<Keyring>(std::move(path));
  std::lock_guard lock(ring->mu_);
  ring->loadFile();
  if (!ring->key_ && make_missing && !exists(ring->path_)) {
    if (auto err = ring->makeFile()) return *err;
  }
  return ring;
}

void Keyring::loadFile() {
  const auto stored = platform::ReadWholeFile(path_);
  if (!stored) {
    problem_ = path_ + (exists(path_) ? " cannot be read" : " is missing");
    return;
  }
  const auto bytes = platform::UnprotectForUser(*stored);
  if (!bytes) {
    problem_ = path_ + " does not open for this user";
    return;
  }
  key_ = DataKey::FromBytes(*bytes);
  if (!key_) {
    problem_ = path_ + " holds " + std::to_string(bytes->size()) + " bytes, not " +
               std::to_string(kKeySize);
  }
}

// An exclusive create, then the file read back: of two processes that start at once, the
// second finds the first one's file and uses that key.
Status Keyring::makeFile() {
  const auto key = DataKey::Random();
  if (!key) return Error("no random bytes for a data key");
  const auto blob = platform::ProtectForUser(key->bytes());
  if (!blob) return Error("the system would not seal a data key for this user");
  if (const auto ec = platform::WriteNewPrivateFile(path_, *blob);
      ec && ec != std::errc::file_exists) {
    return Error("cannot write " + path_ + ": " + platform::ErrorText(ec));
  }
  loadFile();
  if (!key_) return Error(problem_);
  return std::nullopt;
}

Status Keyring::ensureKey() {
  if (key_ || path_.empty()) return std::nullopt;
  loadFile();
  if (key_) return std::nullopt;
  // The values sealed with the old key stay as they are: the key may yet come back.
  std::string moved;
  if (exists(path_)) {
    const std::string aside = asideName(path_);
    std::error_code ec;
    std::filesystem::rename(platform::PathFromUTF8(path_), platform::PathFromUTF8(aside), ec);
    if (ec) return Error("cannot move " + path_ + " aside: " + platform::ErrorText(ec));
    moved = "; the unusable one is kept as " + aside;
  }
  if (auto err = makeFile()) return *err;
  LogLine("Made a new key file " + path_ + moved +
          "; values sealed with the earlier key cannot be read until entered again");
  return std::nullopt;
}

Result<std::string> Keyring::Seal(std::string_view plain, Place place) {
  std::lock_guard lock(mu_);
  if (auto err = ensureKey()) return *err;
  if (!key_) return Error(problem_);
  return secrets::Seal(*key_, plain, place);
}

Result<std::string> Keyring::Digest(std::string_view purpose, std::string_view value) {
  std::lock_guard lock(mu_);
  if (auto err = ensureKey()) return *err;
  if (!key_) return Error(problem_);
  // The key never changes once had, so a purpose's digester stays valid.
  auto found = digesters_.find(purpose);
  if (found == digesters_.end()) {
    auto made = KeyedDigester::Make(*key_, purpose);
    if (!made) return made.error();
    found = digesters_.emplace(std::string(purpose), std::move(*made)).first;
  }
  std::string digest = found->second->Digest(value);
  if (digest.empty()) return Error("cannot make a digest");
  return digest;
}

Result<std::string> Keyring::Open(std::string_view stored, Place place) {
  if (!IsSealed(stored)) return std::string(stored);
  std::lock_guard lock(mu_);
  if (!key_ && !path_.empty()) loadFile();
  if (!key_) return Error(problem_);
  auto opened = secrets::Open(*key_, stored, place);
  if (!opened) return Error(std::string(FaultText(opened.error())));
  return std::move(*opened);
}

std::optional<std::string> Keyring::Problem() {
  std::lock_guard lock(mu_);
  if (!key_ && !path_.empty()) loadFile();
  if (key_) return std::nullopt;
  return problem_;
}

}  // namespace kvt::secrets
