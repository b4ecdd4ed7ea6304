#pragma once
// Sealing small secrets (mail passwords, the public API token) for the database: AES-256-GCM
// under the data key, a fresh random 96-bit nonce per value, the table and row as associated
// data, so that a sealed value copied to another row does not open.
//
// Stored form, a text value: "kvt-sealed:" + base64(version | nonce | ciphertext | tag). The
// prefix tells a sealed value from one stored in the clear by an earlier version.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kvt::secrets {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::string_view kSealedPrefix = "kvt-sealed:";
// The scheme above; another scheme gets another number.
inline constexpr unsigned char kSealVersion = 1;

// A 256-bit data key, wiped when it goes.
class DataKey {
 public:
  DataKey() = default;
  explicit DataKey(const std::array<unsigned char, kKeySize>& bytes) : bytes_(bytes) {}
  DataKey(const DataKey&) = default;
  DataKey& operator=(const DataKey&) = default;
  ~DataKey();

  // nullopt unless bytes holds exactly kKeySize bytes.
  static std::optional<DataKey> FromBytes(std::string_view bytes);
  // A new key from OpenSSL's random generator; nullopt when it fails.
  static std::optional<DataKey> Random();

  const unsigned char* data() const { return bytes_.data(); }
  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

 private:
  std::array<unsigned char, kKeySize> bytes_{};
};

// The row a value belongs to: its associated data.
struct Place {
  std::string_view table;
  std::int64_t row = 0;
};

// Whether the stored text is in the sealed form (it may still fail to open).
bool IsSealed(std::string_view stored);

// The stored text for plain at place. Fails only when OpenSSL does (no random bytes).
Result<std::string> Seal(const DataKey& key, std::string_view plain, Place place);

enum class OpenFault {
  kMalformed,       // not the sealed form, bad base64, or too short to hold nonce and tag
  kUnknownVersion,  // sealed by a scheme this program does not know
  kDoesNotVerify,   // wrong key, another row's value, or altered bytes
};
std::string_view FaultText(OpenFault fault);

Result<std::string, OpenFault> Open(const DataKey& key, std::string_view stored, Place place);

// KVT_SECRET_KEY: exactly 64 hexadecimal digits. The failure says what is wrong without
// repeating the value.
Result<DataKey> ParseHexKey(std::string_view text);

}  // namespace kvt::secrets
