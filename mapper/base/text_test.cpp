#include "base/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace nsc {
namespace {

TEST(TextTest, MallocCopyKeepsInnerNulsAndTakesBack) {
  char* copy = toMallocString(std::string_view("a\0b", 3));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, "a\0b\0", 4), 0);
  std::free(copy);
  EXPECT_EQ(takeHeapText(toMallocString("")), "");
  EXPECT_EQ(takeHeapText(toMallocString("text")), "text");
  EXPECT_EQ(takeHeapText(nullptr), "");
}

TEST(TextTest, FailSetsTheTextAndReturnsTheEmptyValue) {
  std::string error;
  EXPECT_FALSE(fail(&error, "first"));
  EXPECT_EQ(error, "first");
  EXPECT_EQ(fail<std::string>(&error, "second"), "");
  EXPECT_EQ(error, "second");
  EXPECT_FALSE(fail(nullptr, "nobody asked"));
}

TEST(TextTest, HexDigits) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                        11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < digits.size(); ++i) {
    EXPECT_EQ(hexDigitValue(digits[i]), values[i]) << digits[i];
  }
  for (const char c : std::string("gG/:@`x \0", 9)) {
    EXPECT_EQ(hexDigitValue(c), -1) << static_cast<int>(c);
  }
}

}  // namespace
}  // namespace nsc
