#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/link/json.h"
#include "sim/known_answers.h"

namespace nsc {
namespace {

std::string hex(const crypto::Md5Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : digest) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

TEST(CryptoTest, Md5MatchesTheRfc1321Vectors) {
  const JsonValue vectors = sim::readKnownAnswers();
  const JsonValue* rfc = jsonFind(vectors, "md5_rfc1321_A5");
  ASSERT_NE(rfc, nullptr);
  ASSERT_EQ(rfc->kind, kObject);
  EXPECT_EQ(rfc->object.size(), 7u);
  for (const auto& [input, expected] : rfc->object) {
    crypto::Md5Digest digest{};
    ASSERT_TRUE(crypto::md5(input, &digest)) << "input \"" << input << "\"";
    EXPECT_EQ(hex(digest), expected.string) << "input \"" << input << "\"";
  }
}

TEST(CryptoTest, Md5TakesEveryByteValueAndLongInput) {
  // Python's hashlib.md5 of the same bytes.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  crypto::Md5Digest digest{};
  ASSERT_TRUE(crypto::md5(all, &digest));
  EXPECT_EQ(hex(digest), "e2c865db4162bed963bfaa9ef6ac18f0");
  ASSERT_TRUE(crypto::md5(std::string(1000000, 'a'), &digest));
  EXPECT_EQ(hex(digest), "7707d6ae4e027c70eea2a935c2296f21");
}

}  // namespace
}  // namespace nsc
