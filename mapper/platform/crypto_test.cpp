#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "engine/link/json.h"
#include "sim/known_answers.h"

namespace nsc {
namespace {

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& digest) {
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

TEST(CryptoTest, Sha1MatchesTheFips180Vectors) {
  const JsonValue vectors = sim::readKnownAnswers();
  const JsonValue* fips = jsonFind(vectors, "sha1_fips180");
  ASSERT_NE(fips, nullptr);
  ASSERT_EQ(fips->kind, kObject);
  EXPECT_EQ(fips->object.size(), 4u);
  for (const auto& [name, expected] : fips->object) {
    const std::string input =
        name == "million_a" ? std::string(1000000, 'a') : name;
    crypto::Sha1Digest digest{};
    ASSERT_TRUE(crypto::sha1(input, &digest)) << "input \"" << name << "\"";
    EXPECT_EQ(hex(digest), expected.string) << "input \"" << name << "\"";
  }
}

TEST(CryptoTest, SystemRandomFillsEveryByteAndDiffersBetweenCalls) {
  // Two draws of 16 bytes are equal with probability 2^-128, and a byte
  // position that stays 0 over 64 draws with probability 2^-512.
  std::array<std::uint8_t, 16> first{};
  std::array<std::uint8_t, 16> second{};
  ASSERT_TRUE(crypto::systemRandom(first.data(), first.size()));
  ASSERT_TRUE(crypto::systemRandom(second.data(), second.size()));
  EXPECT_NE(first, second);
  std::array<std::uint8_t, 16> seen{};
  for (int draw = 0; draw < 64; ++draw) {
    std::array<std::uint8_t, 16> bytes{};
    ASSERT_TRUE(crypto::systemRandom(bytes.data(), bytes.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i) seen[i] |= bytes[i];
  }
  for (std::uint8_t byte : seen) EXPECT_NE(byte, 0);
  // Nothing asked, nothing written.
  EXPECT_TRUE(crypto::systemRandom(nullptr, 0));
  // A large request comes back whole.
  std::vector<std::uint8_t> large(1 << 20, 0);
  ASSERT_TRUE(crypto::systemRandom(large.data(), large.size()));
  EXPECT_GT(std::count(large.begin(), large.end(), 0), 0);
  EXPECT_LT(std::count(large.begin(), large.end(), 0), 8192);
}

}  // namespace
}  // namespace nsc
