#include "secrets/sealing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace kvt::secrets {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kOverhead = 1 + kNonceSize + kTagSize;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                            static_cast<unsigned char>(bytes[i + 1]) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict: padded, no blanks, no bits left over; nullopt for anything else.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const auto at = kAlphabet.find(text[i]);
    if (at == std::string_view::npos) return std::nullopt;
    bits = bits << 6 | static_cast<std::uint32_t>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

// The version byte, then the place: table, NUL, row id in decimal.
std::string associatedData(unsigned char version, Place place) {
  std::string aad(1, static_cast<char>(version));
  aad += place.table;
  aad += '\0';
  aad += std::to_string(place.row);
  return aad;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext newContext() { return {EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free}; }

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytesOf(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

DataKey::~DataKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::optional<DataKey> DataKey::FromBytes(std::string_view bytes) {
  if (bytes.size() != kKeySize) return std::nullopt;
  DataKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
  return key;
}

std::optional<DataKey> DataKey::Random() {
  DataKey key;
  if (RAND_bytes(key.bytes_.data(), static_cast<int>(key.bytes_.size())) != 1) return std::nullopt;
  return key;
}

bool IsSealed(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

Result<std::string> Seal(const DataKey& key, std::string_view plain, Place place) {
  // version | nonce | ciphertext | tag
  std::string raw(kOverhead + plain.size(), '\0');
  raw[0] = static_cast<char>(kSealVersion);
  unsigned char* nonce = bytesOf(raw) + 1;
  unsigned char* body = nonce + kNonceSize;
  unsigned char* tag = body + plain.size();
  if (RAND_bytes(nonce, kNonceSize) != 1) return Error("no random bytes for a nonce");
  const std::string aad = associatedData(kSealVersion, place);
  auto ctx = newContext();
  int len = 0;
  const bool sealed =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytesOf(aad), static_cast<int>(aad.size())) ==
          1 &&
      EVP_EncryptUpdate(ctx.get(), body, &len, bytesOf(plain), static_cast<int>(plain.size())) ==
          1 &&
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  if (!sealed) return Error("AES-256-GCM failed");
  return std::string(kSealedPrefix) + encodeBase64(raw);
}

std::string_view FaultText(OpenFault fault) {
  switch (fault) {
    case OpenFault::kMalformed:
      return "the sealed value is malformed";
    case OpenFault::kUnknownVersion:
      return "the sealed value has an unknown version";
    case OpenFault::kDoesNotVerify:
      return "the sealed value does not verify with this key";
  }
  return "the sealed value cannot be opened";
}

Result<std::string, OpenFault> Open(const DataKey& key, std::string_view stored, Place place) {
  if (!IsSealed(stored)) return OpenFault::kMalformed;
  const auto raw = decodeBase64(stored.substr(kSealedPrefix.size()));
  if (!raw || raw->empty()) return OpenFault::kMalformed;
  const auto version = static_cast<unsigned char>((*raw)[0]);
  if (version != kSealVersion) return OpenFault::kUnknownVersion;
  if (raw->size() < kOverhead) return OpenFault::kMalformed;
  const std::size_t size = raw->size() - kOverhead;
  const unsigned char* nonce = bytesOf(*raw) + 1;
  const unsigned char* body = nonce + kNonceSize;
  // EVP takes the expected tag through a non-const pointer; it only reads it.
  std::string tag = raw->substr(1 + kNonceSize + size);
  const std::string aad = associatedData(version, place);
  std::string plain(size, '\0');
  auto ctx = newContext();
  int len = 0;
  int last = 0;
  const bool opened =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytesOf(aad), static_cast<int>(aad.size())) ==
          1 &&
      EVP_DecryptUpdate(ctx.get(), bytesOf(plain), &len, body, static_cast<int>(size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), bytesOf(plain) + len, &last) == 1;
  if (!opened) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return OpenFault::kDoesNotVerify;
  }
  return plain;
}

Result<DataKey> ParseHexKey(std::string_view text) {
  constexpr std::string_view kWant = "must be 64 hexadecimal digits (a 256-bit key)";
  if (text.size() != 2 * kKeySize) {
    return Error(std::string(kWant) + ", not " + std::to_string(text.size()) + " characters");
  }
  std::array<unsigned char, kKeySize> bytes{};
  for (std::size_t i = 0; i < kKeySize; ++i) {
    const int hi = hexValue(text[2 * i]);
    const int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return Error(std::string(kWant) + "; character " +
                   std::to_string(hi < 0 ? 2 * i + 1 : 2 * i + 2) + " is not one");
    }
    bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  DataKey key(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

}  // namespace kvt::secrets
