#include "secrets/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <vector>

namespace kvt::secrets {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Mac = std::array<unsigned char, 32>;

Mac hmac(std::string_view key, std::string_view data) {
  Mac out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &length);
  return out;
}

}  // namespace

std::string EncodeBase64URL(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto at = [&](std::size_t i) -> std::uint32_t {
    return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0;
  };
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    const std::size_t rest = bytes.size() - i;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest > 1 ? kAlphabet[(n >> 6) & 63] : '=';
    out += rest > 2 ? kAlphabet[n & 63] : '=';
  }
  return out;
}

Result<std::string> RandomToken(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (bytes > 0 && RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) {
    return Error("random source failed");
  }
  return EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

std::string KeyedDigest(const DataKey& key, std::string_view purpose, std::string_view value) {
  // A key of its own for each purpose, drawn from the data key.
  const Mac purposeKey = hmac(key.bytes(), std::string("kvt digest: ") + std::string(purpose));
  Mac mac = hmac(std::string_view(reinterpret_cast<const char*>(purposeKey.data()), purposeKey.size()),
                 value);
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(mac.size() * 2);
  for (unsigned char b : mac) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  OPENSSL_cleanse(mac.data(), mac.size());
  return out;
}

bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kvt::secrets
