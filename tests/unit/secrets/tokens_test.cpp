#include "secrets/tokens.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kvt::secrets {
namespace {

TEST(Token, Base64URLVectors) {
  // RFC 4648 section 10 vectors, and the two characters that differ from plain base64.
  EXPECT_EQ(EncodeBase64URL(""), "");
  EXPECT_EQ(EncodeBase64URL("f"), "Zg==");
  EXPECT_EQ(EncodeBase64URL("fo"), "Zm8=");
  EXPECT_EQ(EncodeBase64URL("foo"), "Zm9v");
  EXPECT_EQ(EncodeBase64URL("foob"), "Zm9vYg==");
  EXPECT_EQ(EncodeBase64URL("fooba"), "Zm9vYmE=");
  EXPECT_EQ(EncodeBase64URL("foobar"), "Zm9vYmFy");
  EXPECT_EQ(EncodeBase64URL("\xfb\xff\xbf"), "-_-_");
}

TEST(Token, FormatAndFreshness) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const auto t = RandomToken(32);
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(t->size(), 44u);
    EXPECT_EQ(t->back(), '=');
    EXPECT_EQ(
        t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        43u)
        << *t;
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(KeyedDigest, DependsOnKeyPurposeAndValue) {
  const auto key = DataKey::FromBytes(std::string(32, 'k'));
  const auto other = DataKey::FromBytes(std::string(32, 'o'));
  ASSERT_TRUE(key && other);
  const std::string d = KeyedDigest(*key, "session", "abc");
  EXPECT_EQ(d.size(), 64u);
  EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(d, KeyedDigest(*key, "session", "abc"));
  EXPECT_NE(d, KeyedDigest(*key, "session", "abd"));
  EXPECT_NE(d, KeyedDigest(*key, "api token", "abc"));
  EXPECT_NE(d, KeyedDigest(*other, "session", "abc"));
}

// The digester made once per purpose gives exactly the digests of KeyedDigest, however often
// it is used.
TEST(KeyedDigester, GivesTheSameDigests) {
  const auto key = DataKey::FromBytes(std::string(32, 'k'));
  ASSERT_TRUE(key);
  for (const std::string_view purpose : {"api token", "session", ""}) {
    const auto digester = KeyedDigester::Make(*key, purpose);
    ASSERT_TRUE(digester) << digester.error().Text();
    for (const std::string_view value : {"", "abc", "a-44-character-token-text-like-those-made==",
                                         "\x00 and a value longer than one SHA-256 block of "
                                         "sixty-four bytes, to cross a block boundary"}) {
      EXPECT_EQ((*digester)->Digest(value), KeyedDigest(*key, purpose, value)) << purpose << value;
      EXPECT_EQ((*digester)->Digest(value), KeyedDigest(*key, purpose, value)) << "used again";
    }
  }
}

TEST(SameSecret, ComparesLengthAndBytes) {
  EXPECT_TRUE(SameSecret("abc", "abc"));
  EXPECT_FALSE(SameSecret("abc", "abd"));
  EXPECT_FALSE(SameSecret("abc", "abcd"));
  EXPECT_TRUE(SameSecret("", ""));
}

}  // namespace
}  // namespace kvt::secrets
