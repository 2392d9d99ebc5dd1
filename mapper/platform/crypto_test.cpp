#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "sim/rig/known_answers.h"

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

// Every vector of the known answers' set `name` (`count` of them; the
// input "million_a" stands for a million 'a') hashed with `hash`.
template <typename Digest>
void expectKnownAnswers(const char* name, std::size_t count,
                        bool (*hash)(std::string_view, Digest*)) {
  const JsonValue vectors = sim::readKnownAnswers();
  const JsonValue* set = jsonFind(vectors, name);
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->kind, kObject);
  EXPECT_EQ(set->object.size(), count);
  for (const auto& [key, expected] : set->object) {
    const std::string input =
        key == "million_a" ? std::string(1000000, 'a') : key;
    Digest digest{};
    ASSERT_TRUE(hash(input, &digest)) << "input \"" << key << "\"";
    EXPECT_EQ(hex(digest), expected.string) << "input \"" << key << "\"";
  }
}

TEST(CryptoTest, Md5MatchesTheRfc1321Vectors) {
  expectKnownAnswers("md5_rfc1321_A5", 7, &crypto::md5);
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
  expectKnownAnswers("sha1_fips180", 4, &crypto::sha1);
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
