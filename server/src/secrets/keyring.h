#pragma once
// The data key that seals the stored secrets, and where it lives: given by KVT_SECRET_KEY, or
// kept in kvt.key beside the database (Windows: sealed there with DPAPI for the current user).
//
// A key file that is missing or cannot be used does not stop the program: each value that needs
// the key then fails to open, and sealing a new value (a password entered again) makes a new key
// file, moving an unusable one aside first. Nothing else is ever deleted or overwritten.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "secrets/sealing.h"
#include "secrets/tokens.h"

namespace kvt::secrets {

// "db/kvt.db" -> "db/kvt.key"; "" for a database that is not a file (":memory:", "file:" URIs).
std::string KeyFilePathFor(const std::string& database_path);

class Keyring {
 public:
  // Every value sealed and opened with key; nothing is read or written (KVT_SECRET_KEY, tests).
  static std::shared_ptr<Keyring> WithKey(const DataKey& key);
  // A random key held in memory alone, for a database that is not a file.
  static Result<std::shared_ptr<Keyring>> InMemory();
  // The key of the file at path. A missing file is made at once when make_missing (first start),
  // else at the first seal (sealed values exist: the file may yet be brought back). Fails only
  // when the file had to be made and could not be.
  static Result<std::shared_ptr<Keyring>> FromFile(std::string path, bool make_missing);

  // The stored text for plain at place. Fails when no key can be had (the key file cannot be
  // made) or OpenSSL fails.
  Result<std::string> Seal(std::string_view plain, Place place);
  // The plain value of a stored one. A value stored in the clear by an earlier version comes
  // back as it is. The failure says why, for the log; it never holds the value.
  Result<std::string> Open(std::string_view stored, Place place);

  // The keyed digest of value for purpose (secrets/tokens.h). Like Seal, makes a key file when
  // none can be used, so that the console can always be opened.
  Result<std::string> Digest(std::string_view purpose, std::string_view value);

  // Why the key cannot be had, or nullopt when it can; a missing or unusable file is looked at
  // again first.
  std::optional<std::string> Problem();

  explicit Keyring(std::string path);

 private:
  // With mu_ held.
  void loadFile();
  // With mu_ held: loads the key, or makes a new key file when the one there cannot be used.
  Status ensureKey();
  Status makeFile();

  std::mutex mu_;
  const std::string path_;  // "" when the key does not come from a file
  std::optional<DataKey> key_;
  std::string problem_;  // why key_ is empty
  // One per purpose, made at its first digest: the public gate makes a digest at every call.
  std::map<std::string, std::unique_ptr<KeyedDigester>, std::less<>> digesters_;
};

}  // namespace kvt::secrets
