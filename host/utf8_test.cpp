// The same table runs natively and under Wine, where utf16ToUtf8 is the
// system's own conversion.
#include "utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Utf16ToUtf8Test, ConvertsValidTextAndEmptiesInvalidText) {
  struct Case {
    const wchar_t* utf16;
    std::string utf8;
  };
  // Code units are written one by one (\x), so that the wide literals
  // mean the same with 16-bit and 32-bit wchar_t.
  const Case cases[] = {
      {nullptr, ""},
      {L"", ""},
      {L"--flag=value", "--flag=value"},
      {L"caf\x00E9", "caf\xC3\xA9"},  // two bytes
      {L"\x20AC"
       L"5",
       "\xE2\x82\xAC"
       "5"},                                  // three bytes
      {L"\xD83D\xDE00", "\xF0\x9F\x98\x80"},  // a pair
      {L"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},  // the last
      {L"\xD800", ""},                        // high alone
      {L"a\xD800"
       L"b",
       ""},  // high, then no low
      {L"\xDC00"
       L"a",
       ""},                         // low alone
      {L"\xDE00\xD83D", ""},        // pair reversed
      {L"\xD83D\xDE00\xD83D", ""},  // pair, then alone
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8)
        << (c.utf16 != nullptr ? c.utf16 : L"(null)");
  }
}

TEST(ArgumentsTest, SkipTheProgramNameAndKeepTheOrder) {
  struct Case {
    std::vector<const wchar_t*> argv;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{L"trellion.exe"}, {}},
      {{L"trellion.exe", L"one"}, {"one"}},
      {{L"trellion.exe", L"b", L"a", L"", L"c"}, {"b", "a", "", "c"}},
      // An argument that is not valid UTF-16 arrives as the empty text, in
      // its place.
      {{L"trellion.exe", L"x", L"\xD800", L"caf\x00E9"},
       {"x", "", "caf\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(argumentsAfterProgramName(static_cast<int>(c.argv.size()),
                                        c.argv.data()),
              c.expected)
        << c.argv.size() << " texts";
  }
  EXPECT_TRUE(argumentsAfterProgramName(3, nullptr).empty());
}

}  // namespace
