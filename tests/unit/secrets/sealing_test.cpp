// Sealing and opening one value: what opens, and every way a stored value fails to.
#include "secrets/sealing.h"

#include <gtest/gtest.h>

#include <functional>

namespace kvt::secrets {
namespace {

DataKey keyOf(unsigned char fill) {
  std::array<unsigned char, kKeySize> bytes{};
  bytes.fill(fill);
  return DataKey(bytes);
}

const DataKey kKey = keyOf(0x11);
constexpr Place kHere{"mail_accounts", 7};

std::string sealed(std::string_view plain, Place place = kHere) {
  auto s = Seal(kKey, plain, place);
  if (!s) throw std::runtime_error(s.error().Text());
  return *s;
}

// The stored text's binary part and back, to alter single bytes.
std::string rawOf(const std::string& stored);
std::string storedOf(const std::string& raw);

TEST(Sealing, RoundTrip) {
  const std::string plains[] = {"",
                                "a",
                                "app-password-1234",
                                std::string("nul\0inside", 10),
                                "p\xC3\xA4ss \xE2\x9C\x89",
                                std::string(5000, 'x')};
  for (const auto& plain : plains) {
    SCOPED_TRACE(plain.substr(0, 20));
    const std::string stored = sealed(plain);
    EXPECT_TRUE(IsSealed(stored));
    EXPECT_TRUE(stored.starts_with("kvt-sealed:")) << stored;
    if (plain.size() > 3) {
      EXPECT_EQ(stored.find(plain), std::string::npos);
    }
    const auto opened = Open(kKey, stored, kHere);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
  }
}

TEST(Sealing, EachSealHasItsOwnNonce) {
  const std::string a = sealed("same"), b = sealed("same");
  EXPECT_NE(a, b);
  EXPECT_NE(rawOf(a).substr(1, 12), rawOf(b).substr(1, 12));
}

TEST(Sealing, WhatDoesNotOpen) {
  const std::string good = sealed("app-password-1234");
  const std::string raw = rawOf(good);
  auto altered = [&](std::size_t at) {
    std::string r = raw;
    r[at] = static_cast<char>(r[at] ^ 0x01);
    return storedOf(r);
  };
  struct Case {
    const char* name;
    std::string stored;
    DataKey key;
    Place place;
    OpenFault fault;
  };
  const Case cases[] = {
      {"wrong key", good, keyOf(0x12), kHere, OpenFault::kDoesNotVerify},
      {"another row", good, kKey, {"mail_accounts", 8}, OpenFault::kDoesNotVerify},
      {"another table", good, kKey, {"api_settings", 7}, OpenFault::kDoesNotVerify},
      {"tag altered", altered(raw.size() - 1), kKey, kHere, OpenFault::kDoesNotVerify},
      {"ciphertext altered", altered(1 + 12), kKey, kHere, OpenFault::kDoesNotVerify},
      {"nonce altered", altered(1), kKey, kHere, OpenFault::kDoesNotVerify},
      {"unknown version", altered(0), kKey, kHere, OpenFault::kUnknownVersion},
      {"truncated to a shorter tag", storedOf(raw.substr(0, raw.size() - 3)), kKey, kHere,
       OpenFault::kDoesNotVerify},
      {"truncated below nonce and tag", storedOf(raw.substr(0, 1 + 12 + 15)), kKey, kHere,
       OpenFault::kMalformed},
      {"version byte alone", storedOf(raw.substr(0, 1)), kKey, kHere, OpenFault::kMalformed},
      {"text cut inside base64", good.substr(0, good.size() - 1), kKey, kHere,
       OpenFault::kMalformed},
      {"prefix alone", "kvt-sealed:", kKey, kHere, OpenFault::kMalformed},
      {"not base64", "kvt-sealed:!!!!", kKey, kHere, OpenFault::kMalformed},
      {"no prefix", good.substr(11), kKey, kHere, OpenFault::kMalformed},
      {"plain text", "app-password-1234", kKey, kHere, OpenFault::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = Open(c.key, c.stored, c.place);
    ASSERT_FALSE(opened) << *opened;
    EXPECT_EQ(opened.error(), c.fault) << FaultText(opened.error());
  }
}

TEST(Sealing, HexKeys) {
  const std::string hex = "00112233445566778899aabbccddeeffFFEEDDCCBBAA99887766554433221100";
  const auto key = ParseHexKey(hex);
  ASSERT_TRUE(key);
  EXPECT_EQ(static_cast<unsigned char>(key->bytes()[5]), 0x55);
  EXPECT_EQ(static_cast<unsigned char>(key->bytes()[16]), 0xff);

  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::string want = "must be 64 hexadecimal digits (a 256-bit key)";
  const Case bad[] = {
      {"empty", "", want + ", not 0 characters"},
      {"one short", hex.substr(1), want + ", not 63 characters"},
      {"one more", hex + "0", want + ", not 65 characters"},
      {"a letter past f", "g" + hex.substr(1), want + "; character 1 is not one"},
      {"a blank at the end", hex.substr(0, 63) + " ", want + "; character 64 is not one"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    const auto parsed = ParseHexKey(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Text(), c.error);
  }
}

// A plain base64 codec of the test's own, so that the stored form is checked independently.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string rawOf(const std::string& stored) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : stored.substr(11)) {
    if (c == '=') break;
    bits = bits << 6 | static_cast<std::uint32_t>(kAlphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

std::string storedOf(const std::string& raw) {
  std::string out = "kvt-sealed:";
  for (std::size_t i = 0; i < raw.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(raw[i]) << 16;
    if (i + 1 < raw.size()) v |= static_cast<unsigned char>(raw[i + 1]) << 8;
    if (i + 2 < raw.size()) v |= static_cast<unsigned char>(raw[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < raw.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < raw.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace
}  // namespace kvt::secrets
