#include "secrets/tokens.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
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

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

Mac purposeKeyOf(const DataKey& key, std::string_view purpose) {
  // A key of its own for each purpose, drawn from the data key.
  return hmac(key.bytes(), std::string("kvt digest: ") + std::string(purpose));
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
  Mac purposeKey = purposeKeyOf(key, purpose);
  Mac mac = hmac(
      std::string_view(reinterpret_cast<const char*>(purposeKey.data()), purposeKey.size()), value);
  std::string out = hex(mac.data(), mac.size());
  OPENSSL_cleanse(mac.data(), mac.size());
  OPENSSL_cleanse(purposeKey.data(), purposeKey.size());
  return out;
}

Result<std::unique_ptr<KeyedDigester>> KeyedDigester::Make(const DataKey& key,
                                                           std::string_view purpose) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return Error("HMAC is not available");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  if (ctx == nullptr) return Error("cannot make an HMAC context");
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_END};
  Mac purposeKey = purposeKeyOf(key, purpose);
  const bool ready = EVP_MAC_init(ctx, purposeKey.data(), purposeKey.size(), params) == 1;
  OPENSSL_cleanse(purposeKey.data(), purposeKey.size());
  if (!ready) {
    EVP_MAC_CTX_free(ctx);
    return Error("cannot key the HMAC context");
  }
  return std::unique_ptr<KeyedDigester>(new KeyedDigester(ctx));
}

KeyedDigester::~KeyedDigester() { EVP_MAC_CTX_free(keyed_); }

std::string KeyedDigester::Digest(std::string_view value) const {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed_);
  if (ctx == nullptr) return "";
  Mac mac{};
  std::size_t length = 0;
  const bool done = EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(value.data()),
                                   value.size()) == 1 &&
                    EVP_MAC_final(ctx, mac.data(), &length, mac.size()) == 1 &&
                    length == mac.size();
  EVP_MAC_CTX_free(ctx);
  std::string out = done ? hex(mac.data(), mac.size()) : std::string();
  OPENSSL_cleanse(mac.data(), mac.size());
  return out;
}

bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kvt::secrets
