/*
 * GoogleTest checks of the text helpers: the malloc copy and its hand-back, fail with its two
 * result types, hex digits, and a round trip through appendUtf8 and utf8SequenceLength at the
 * edges of each UTF-8 length.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace nsc {
namespace {

TEST(TextTest, MallocCopyKeepsInnerNulsAndTakesBack) {
  // The view of length 3 makes the inner NUL part of the text, so the copy must hold four bytes:
  // a, NUL, b and the final NUL.
  char* copy = toMallocString(std::string_view("a\0b", 3));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, "a\0b\0", 4), 0);
  std::free(copy);
  // takeHeapText frees each block it is given, so these calls leave nothing to release.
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
  // A null error pointer still yields the failure value.
  EXPECT_FALSE(fail(nullptr, "nobody asked"));
}

TEST(TextTest, HexDigits) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                        11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < digits.size(); ++i) {
    EXPECT_EQ(hexDigitValue(digits[i]), values[i]) << digits[i];
  }
  // The set holds the bytes just outside each digit range ('/' and ':', '@', '`', 'g' and 'G'),
  // plus a NUL that the explicit length 9 includes.
  for (const char c : std::string("gG/:@`x \0", 9)) {
    EXPECT_EQ(hexDigitValue(c), -1) << static_cast<int>(c);
  }
}

TEST(TextTest, Utf8EncodesEachLengthAndReadsBack) {
  const struct {
    char32_t code;
    std::string_view bytes;
  } cases[] = {
      {0x00, std::string_view("\0", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  // Each case is the first or last code point of its length, so a wrong branch in either function
  // shows.
  for (const auto& c : cases) {
    // The leading '<' checks that appendUtf8 appends rather than overwrites.
    std::string text = "<";
    appendUtf8(&text, c.code);
    EXPECT_EQ(text.substr(1), c.bytes)
        << std::hex << static_cast<std::uint32_t>(c.code);
    char32_t read = 0;
    EXPECT_EQ(utf8SequenceLength(text.substr(1), &read), c.bytes.size());
    EXPECT_EQ(read, c.code);
  }
  // A surrogate is encoded as it stands, and not read back as text.
  std::string surrogate;
  // 0xD800 takes the three-byte form, and its second byte 0xA0 lies above the 0x9F that
  // utf8SequenceLength allows after 0xED.
  appendUtf8(&surrogate, 0xD800);
  EXPECT_EQ(surrogate, "\xED\xA0\x80");
  char32_t read = 0;
  EXPECT_EQ(utf8SequenceLength(surrogate, &read), 0u);
}

}  // namespace
}  // namespace nsc
