#include "engine/link/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/link/json.h"
#include "sim/known_answers.h"

namespace nsc {
namespace {

using namespace std::string_literals;

using sim::readKnownAnswers;

TEST(Base64Test, MatchesTheRfc4648Vectors) {
  const JsonValue vectors = readKnownAnswers();
  const JsonValue* rfc = jsonFind(vectors, "base64_rfc4648_s10");
  ASSERT_NE(rfc, nullptr);
  ASSERT_EQ(rfc->kind, kObject);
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

}  // namespace
}  // namespace nsc
