#pragma once
// What the program hands out and keeps only a digest of: console links, console sessions and
// public API tokens. A digest is HMAC-SHA-256 under a key drawn from the data key for one
// purpose, so a copy of the database alone does not let anyone test guesses, and a digest made
// for one purpose never matches one made for another.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "secrets/sealing.h"

struct evp_mac_ctx_st;

namespace kvt::secrets {

// `bytes` random bytes from OpenSSL's generator as URL-safe base64 with "=" padding (RFC 4648
// section 5; 44 characters for 32 bytes). Fails when the generator does.
Result<std::string> RandomToken(std::size_t bytes);

// URL-safe base64 with "=" padding.
std::string EncodeBase64URL(std::string_view bytes);

// The digest of value for purpose, as 64 lower-case hex digits.
std::string KeyedDigest(const DataKey& key, std::string_view purpose, std::string_view value);

// KeyedDigest of one key and purpose, with the keyed HMAC state made once: each digest then
// hashes the value alone. For digests made at every request (the public API's tokens).
class KeyedDigester {
 public:
  // Fails when OpenSSL cannot set up HMAC-SHA-256.
  static Result<std::unique_ptr<KeyedDigester>> Make(const DataKey& key, std::string_view purpose);
  ~KeyedDigester();
  KeyedDigester(const KeyedDigester&) = delete;
  KeyedDigester& operator=(const KeyedDigester&) = delete;

  // KeyedDigest(key, purpose, value); "" when OpenSSL fails.
  std::string Digest(std::string_view value) const;

 private:
  explicit KeyedDigester(evp_mac_ctx_st* keyed) : keyed_(keyed) {}
  evp_mac_ctx_st* keyed_;  // initialised with the purpose's key; copied for each digest
};

// Same length and same bytes, in time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace kvt::secrets
