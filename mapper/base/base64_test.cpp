/*
 * Tests the Base64 codec against known-answer vectors read through sim::readKnownAnswers and
 * against hand-picked padding and every-byte cases. It also checks that decoding skips whatever
 * lies outside the alphabet.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "sim/rig/known_answers.h"

namespace nsc {
namespace {

using namespace std::string_literals;

using sim::readKnownAnswers;

TEST(Base64Test, MatchesTheRfc4648Vectors) {
  const JsonValue vectors = readKnownAnswers();
  const JsonValue* rfc = jsonFind(vectors, "base64_rfc4648_s10");
  ASSERT_NE(rfc, nullptr);
  ASSERT_EQ(rfc->kind, kObject);
  // Pinning the count catches a vector file that has lost or gained entries, which the loop alone
  // would not notice.
  EXPECT_EQ(rfc->object.size(), 7u);
  for (const auto& [input, expected] : rfc->object) {
    EXPECT_EQ(base64Encode(input), expected.string) << "input " << input;
  }
}

TEST(Base64Test, GivesTheRfc7617BasicCredentials) {
  const JsonValue vectors = readKnownAnswers();
  for (const char* name :
       {"basic_auth_rfc7617_s2", "basic_auth_rfc7617_s2_1_utf8"}) {
    const JsonValue* vector = jsonFind(vectors, name);
    ASSERT_NE(vector, nullptr) << name;
    // The two defaults differ ("" gives "Basic " against "-"), so a missing member fails the
    // comparison instead of matching.
    EXPECT_EQ("Basic " + base64Encode(jsonString(*vector, "userpass", "")),
              jsonString(*vector, "header", "-"))
        << name;
  }
}

TEST(Base64Test, PadsShortFinalGroups) {
  struct Case {
    std::string input;
    const char* expected;
  };
  // The s suffix keeps the embedded NUL bytes. Without it, a std::string built from the literal
  // would stop at the first NUL and the input would be empty.
  const Case cases[] = {
      {"", ""},
      {"M", "TQ=="},
      {"Ma", "TWE="},
      {"Man", "TWFu"},
      {"Many", "TWFueQ=="},
      {"\0"s, "AA=="},
      {"\0\0"s, "AAA="},
      {"\0\0\0"s, "AAAA"},
      {"\xff", "/w=="},
      {"\xfb\xff", "+/8="},
      {"\xff\xff\xff", "////"},
  };
  for (const Case& c : cases) {
    // The message gives the input's size rather than its bytes, because the inputs hold NULs and
    // high bytes.
    EXPECT_EQ(base64Encode(c.input), c.expected)
        << "input of " << c.input.size() << " bytes";
  }
}

TEST(Base64Test, EncodesEveryByteValue) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Python's base64.b64encode(bytes(range(256))).
  EXPECT_EQ(base64Encode(all),
            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v"
            "MDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5f"
            "YGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6P"
            "kJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/"
            "wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v"
            "8PHy8/T19vf4+fr7/P3+/w==");
}

TEST(Base64Test, DecodesWhatItEncodes) {
  const JsonValue vectors = readKnownAnswers();
  const JsonValue* rfc = jsonFind(vectors, "base64_rfc4648_s10");
  ASSERT_NE(rfc, nullptr);
  for (const auto& [input, encoded] : rfc->object) {
    EXPECT_EQ(base64Decode(encoded.string), input) << encoded.string;
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // 256 bytes are 85 full groups plus one byte. The round trip therefore checks every six-bit
  // index and a one-byte final group ending in "==".
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

TEST(Base64Test, DecodingSkipsEveryByteOutsideTheAlphabet) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  const Case cases[] = {
      // Padding anywhere, white space and other bytes are skipped.
      {"Zm9v\r\nYmFy", "foobar"},
      {" Z m 9 v ", "foo"},
      {"Zm=9v", "foo"},
      {"Zg", "f"},
      {"Zg=", "f"},
      {"Z", ""},  // six bits make no byte
      {"Zm9", "fo"},
      {"!@#$%", ""},
      {"", ""},
      // A camera's sprop-parameter-sets (SPS and PPS of an H.264 stream).
      {"Z0IAKeKQFAe2AtwEBAaQeJEV",
       "\x67\x42\x00\x29\xe2\x90\x14\x07\xb6\x02"
       "\xdc\x04\x04\x06\x90\x78\x91\x15"s},
      {"aM48gA==", "\x68\xce\x3c\x80"s},
      {"-_", ""},  // the URL-safe alphabet is not this one
  };
  // Each expected value follows from counting bits. For example, "Zm9" holds 18 bits, which give
  // two whole bytes, and its last two bits are dropped.
  for (const Case& c : cases) {
    EXPECT_EQ(base64Decode(c.text), c.bytes) << "\"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace nsc
