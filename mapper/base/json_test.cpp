/*
 * Tests the JSON reader and writer through their public functions. Most documents are read and
 * written back, so one string comparison checks both sides. JsonReader steps are checked for the
 * position they leave behind. The reader's bounds, the accessors' defaults and clamping, the
 * writer's number and string forms, files from the test data folder and a decimal-comma locale
 * each get their own test. readFile and nested build the inputs, and rewrite folds success and
 * failure into one comparable string.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace nsc {
namespace {

// NSC_TESTDATA must be defined by the build as the test data folder; every file-based test reads
// below it.
const std::filesystem::path kTestData = NSC_TESTDATA;

std::string readFile(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as stored, so CR LF and NUL reach the reader unchanged. A file
  // that cannot be opened yields an empty string, which RoundTripFiles stops on with ASSERT_FALSE.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// The compact text of `text` read and written again; "<fail>" when the read
// fails, so that one comparison covers both outcomes.
std::string rewrite(std::string_view text) {
  JsonValue value;
  if (!parseJson(text, value)) return "<fail>";
  std::string out;
  serializeJson(value, out);
  return out;
}

// The cases show the header's lenient rules at work. "[1]]" reads because only one value is taken.
// "\f[1]" fails because form feed is not skipped and starts no value. "0x1F" writes 0 because the
// number run stops at 'x' and the rest is ignored.
TEST(JsonRead, DocumentsComeBackCompactAndSorted) {
  const struct {
    std::string_view text;
    std::string_view written;  // "<fail>" when the read must fail
  } kCases[] = {
      // What follows the value is ignored; white space is only these four.
      {"  {\"a\":1}  word", "{\"a\":1}"},
      {"\t\r\n [1]\r\n", "[1]"},
      {"[1]]", "[1]"},
      {"\f[1]", "<fail>"},
      {"", "<fail>"},
      {"   ", "<fail>"},
      // Empty containers, trailing and missing commas.
      {"[ ]", "[]"},
      {"{ }", "{}"},
      {"[1,]", "<fail>"},
      {"{\"a\":1,}", "<fail>"},
      {"[,]", "<fail>"},
      {"[1,,2]", "<fail>"},
      {"[1 2]", "<fail>"},
      {"[", "<fail>"},
      {"[1", "<fail>"},
      {"[1,", "<fail>"},
      // Objects: duplicates, order, malformed members.
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"{\"b\":1,\"a\":2}", "{\"a\":2,\"b\":1}"},
      {"{ \"a\" : [ 1 , { \"b\" : null } ] , \"c\" : \"d\" }",
       "{\"a\":[1,{\"b\":null}],\"c\":\"d\"}"},
      {"{\"a\" 1}", "<fail>"},
      {"{a:1}", "<fail>"},
      {"{\"a\":}", "<fail>"},
      {"{\"a\":1", "<fail>"},
      {"{\"a\":1 \"b\":2}", "<fail>"},
      {"{\"a", "<fail>"},
      // Literals need no delimiter at the top, but must be whole.
      {"[true,false,null]", "[true,false,null]"},
      {"falsey", "false"},
      {"tru", "<fail>"},
      {"nul", "<fail>"},
      {"True", "<fail>"},
      {"[truefalse]", "<fail>"},
      // Numbers in the writer's forms.
      {"[1.0,1e2,-0,1E6,0.5]", "[1,100,0,1000000,0.5]"},
      {"[1e999,-1e999]", "[null,null]"},
      {"-", "0"},
      {"0x1F", "0"},
      {"NaN", "<fail>"},
      {"Infinity", "<fail>"},
      {"-Infinity", "0"},  // the run "-" reads as 0, the rest is ignored
      // Strings: an escaped slash comes back plain, an escaped surrogate
      // pair as the four bytes of its character, in keys as in values.
      {"\"a\\/b\"", "\"a/b\""},
      {"{\"description\":\"Tree \\ud83c\\udf84\"}",
       "{\"description\":\"Tree \xF0\x9F\x8E\x84\"}"},
      {"{\"\\ud83c\\udf84\":1,\"b\":2}", "{\"b\":2,\"\xF0\x9F\x8E\x84\":1}"},
      {"\"abc", "<fail>"},
  };
  // Because rewrite covers both outcomes, a case that should fail but reads shows its written text
  // in the failure message.
  for (const auto& c : kCases) {
    EXPECT_EQ(rewrite(c.text), c.written) << "text: " << c.text;
  }
}

// parseValue consumes only the literal's four letters, so pos() 4 points at the 'x'. In the second
// reader, leading white space is skipped but trailing white space is not: pos() stays at 7, on the
// space before the comma, until skipWhitespace moves it to 8.
TEST(JsonRead, LiteralLeavesPositionAtWhatFollows) {
  JsonReader reader("truex");
  JsonValue value;
  ASSERT_TRUE(reader.parseValue(value));
  EXPECT_EQ(value.kind, kBool);
  EXPECT_TRUE(value.boolean);
  EXPECT_EQ(reader.pos(), 4u);

  JsonReader spaced(" \n null ,");
  JsonValue null;
  ASSERT_TRUE(spaced.parseValue(null));
  EXPECT_EQ(null.kind, kNull);
  EXPECT_EQ(spaced.pos(), 7u);
  spaced.skipWhitespace();
  EXPECT_EQ(spaced.pos(), 8u);
}

// "1e400" is out of range for from_chars, and the reader's magnitude test turns it into infinity.
// "0.0000001e-320" has order -6 plus exponent -320, so it falls below the range and gives 0 rather
// than infinity. "12,3" stops at the comma and "0x10" at the 'x'.
TEST(JsonRead, NumberRunsReadLikeStrtodInTheCLocale) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    std::string_view text;
    double value;
    size_t consumed;  // the whole run, also where strtod would stop early
  } kCases[] = {
      {"1.5e3", 1500, 5},
      {"-", 0, 1},
      {"e5", 0, 2},
      {"1-2", 1, 3},
      {"1.2.3", 1.2, 5},
      {"+7", 7, 2},
      {"+-7", 0, 3},
      {"-+7", 0, 3},
      {"--1", 0, 3},
      {"1.", 1, 2},
      {".5", 0.5, 2},
      {"-.5e1", -5, 5},
      {".", 0, 1},
      {"1e", 1, 2},
      {"1e+", 1, 3},
      {"1E-2", 0.01, 4},
      {"0x10", 0, 1},
      {"12,3", 12, 2},
      {"007", 7, 3},
      {"1e400", kInf, 5},
      {"-1e400", -kInf, 6},
      {"1e99999999999999999999", kInf, 22},
      {"0.0000001e-320", 0, 14},
      {"1e-400", 0, 6},
      {"5e-324", 4.9406564584124654e-324, 6},
      {"1.7976931348623157e308", 1.7976931348623157e308, 22},
      {"123456789012345678901234567890", 123456789012345678901234567890.0, 30},
  };
  // A fresh reader per case starts at position 0, so pos() after parseNumber equals the length
  // consumed.
  for (const auto& c : kCases) {
    JsonReader reader(c.text);
    JsonValue value;
    ASSERT_TRUE(reader.parseNumber(value)) << c.text;
    EXPECT_EQ(value.kind, kNumber) << c.text;
    EXPECT_EQ(value.number, c.value) << c.text;
    EXPECT_EQ(reader.pos(), c.consumed) << c.text;
  }

  // Signs survive where strtod keeps them.
  JsonValue negativeZero;
  // "-0" and "-1e-400" keep their sign because the sign is stripped before from_chars and applied
  // again to the result, zero included.
  ASSERT_TRUE(parseJson("-0", negativeZero));
  EXPECT_TRUE(std::signbit(negativeZero.number));
  JsonValue tiny;
  ASSERT_TRUE(parseJson("-1e-400", tiny));
  EXPECT_EQ(tiny.number, 0);
  EXPECT_TRUE(std::signbit(tiny.number));

  // parseNumber does not skip white space, so " 1" fails just like "x1". "NaN" fails because 'N'
  // is not a number byte.
  for (std::string_view text : {"", "NaN", "x1", " 1"}) {
    JsonReader reader(text);
    JsonValue value;
    EXPECT_FALSE(reader.parseNumber(value)) << text;
  }
}

TEST(JsonRead, StringEscapes) {
  const struct {
    std::string_view text;
    bool ok;
    std::string_view bytes;
  } kCases[] = {
      {"\"\\u00e9\"", true, "\xC3\xA9"},
      {"\"\\u20AC\"", true, "\xE2\x82\xAC"},
      {"\"\\u007f\\u0080\\u07FF\\u0800\\uffff\"", true,
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      // A high surrogate directly followed by a low one is one character.
      {"\"\\uD83D\\uDE00\"", true, "\xF0\x9F\x98\x80"},
      {"\"\\ud83c\\udf84\"", true, "\xF0\x9F\x8E\x84"},
      {"\"\\ud800\\udc00\\udbff\\udfff\"", true,
       "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"\"a\\ud83c\\udf84b\\uD83D\\uDE00\"", true,
       "a\xF0\x9F\x8E\x84"
       "b\xF0\x9F\x98\x80"},
      // Any other surrogate stays alone, in three bytes, and what follows
      // it is read as it stands.
      {"\"\\ud83c\"", true, "\xED\xA0\xBC"},
      {"\"\\udf84\"", true, "\xED\xBE\x84"},
      {"\"\\udf84\\ud83c\"", true, "\xED\xBE\x84\xED\xA0\xBC"},
      {"\"\\ud83c\\u0041\"", true,
       "\xED\xA0\xBC"
       "A"},
      {"\"\\ud83c\\ud83c\\udf84\"", true, "\xED\xA0\xBC\xF0\x9F\x8E\x84"},
      {"\"\\ud83c\\n\"", true, "\xED\xA0\xBC\n"},
      {"\"\\ud83c \\udf84\"", true, "\xED\xA0\xBC \xED\xBE\x84"},
      {"\"\\ud83c\\\\udf84\"", true, "\xED\xA0\xBC\\udf84"},
      // A low half the hex reading stops inside ("\\uDF8z" is 0xDF8).
      {"\"\\ud83c\\uDF8z\"", true, "\xED\xA0\xBC\xE0\xB7\xB8"},
      {"\"\\ud83c\\udf8", false, ""},
      {"\"\\ud83c\\u", false, ""},
      // Reading stops at the first byte that is not hex; all four go.
      {"\"\\u00zz!\"", true, std::string_view("\0!", 2)},
      {"\"\\u4x..\"", true, "\x04"},
      {"\"\\u0041BC\"", true, "ABC"},
      {"\"\\u12\"", false, ""},
      {"\"\\u12", false, ""},
      {"\"\\q\\x\\/\\\\\\\"\"", true, "qx/\\\""},
      {"\"\\b\\f\\n\\r\\t\"", true, "\b\f\n\r\t"},
      // Control bytes, NUL and bytes above 0x7F are taken as they are.
      {std::string_view("\"\t\x01\0\xFF\"", 6), true,
       std::string_view("\t\x01\0\xFF", 4)},
      {"\"\"", true, ""},
      {"\"", false, ""},
      {"\"abc", false, ""},
      {"\"abc\\", false, ""},
      {"\"abc\\\"", false, ""},
  };
  for (const auto& c : kCases) {
    JsonValue value;
    ASSERT_EQ(parseJson(c.text, value), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(value.kind, kString) << c.text;
    EXPECT_EQ(value.string, c.bytes) << c.text;
  }

  // parseString stops right after the closing quote, at pos() 4, and leaves "cd" for the caller.
  JsonReader reader("\"ab\"cd");
  std::string text;
  ASSERT_TRUE(reader.parseString(text));
  EXPECT_EQ(text, "ab");
  EXPECT_EQ(reader.pos(), 4u);
}

// std::map orders keys through char_traits<char>, which compares bytes as unsigned char. So "\x80"
// sorts last, the empty key first, and "a" followed by a NUL comes after "a" but before "ab".
TEST(JsonRead, KeysSortByUnsignedBytes) {
  const std::string text =
      "{\"b\":1,\"\x80\":2,\"a\":3,\"ab\":4,\"\":5,\"A\":6,\"a\\u0000\":7}";
  const std::string sorted =
      "{\"\":5,\"A\":6,\"a\":3,\"a\\u0000\":7,\"ab\":4,\"b\":1,\"\x80\":2}";
  EXPECT_EQ(rewrite(text), sorted);
}

// `levels` containers nested inside one another around the number 0; their
// kinds from the outside in follow `pattern` over and over: '[' an array,
// '{' an object {"a":...}.
std::string nested(int levels, std::string_view pattern) {
  // The opening and closing parts are built side by side and the closing part is reversed, so the
  // innermost container closes first. nested(3, "[{") gives [{"a":[0]}].
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    const bool array = pattern[i % pattern.size()] == '[';
    open += array ? "[" : "{\"a\":";
    close += array ? ']' : '}';
  }
  std::reverse(close.begin(), close.end());
  return open + "0" + close;
}

// The bounds for text from the network: a document of exactly the limit
// reads, one value or one byte more fails for that reason, and a read
// stops where the bound is passed.
TEST(JsonRead, ValuesAndStringBytesAreBounded) {
  // maxValues 7 counts the outer array too: "[1,[2,3],{\"k\":4}]" is two arrays, one object and
  // four numbers, exactly seven values. maxStringBytes 4 applies to keys as well as to values.
  const JsonLimits limits = {7, 4};
  struct Case {
    const char* name;
    std::string text;
    JsonFailure failure;
  };
  const Case cases[] = {
      {"seven values, containers included", "[1,[2,3],{\"k\":4}]",
       JsonFailure::kNone},
      {"eight values", "[1,[2,3],{\"k\":4},5]", JsonFailure::kTooManyValues},
      {"empty containers count", "[[],[],{},[],[],[],[]]",
       JsonFailure::kTooManyValues},
      {"keys do not count", "{\"a\":1,\"b\":2,\"c\":3,\"d\":4}",
       JsonFailure::kNone},
      {"a string at the limit", "\"abcd\"", JsonFailure::kNone},
      {"a string one byte over", "\"abcde\"", JsonFailure::kStringTooLong},
      {"escapes count as what they read", "\"ab\\n\\t\"", JsonFailure::kNone},
      {"an escape that passes it", "\"abc\\n\\t\"",
       JsonFailure::kStringTooLong},
      {"a \\u escape's bytes", "\"a\\u00e9\\u00e9\"",
       JsonFailure::kStringTooLong},
      {"a key", "{\"abcde\":1}", JsonFailure::kStringTooLong},
      {"a cut text is a syntax fault", "[1,2", JsonFailure::kSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonValue value;
    // failure starts at kSyntax, so a kNone result proves that parseJson wrote it.
    JsonFailure failure = JsonFailure::kSyntax;
    EXPECT_EQ(parseJson(c.text, value, limits, &failure),
              c.failure == JsonFailure::kNone);
    EXPECT_EQ(failure, c.failure);
    // Without bounds every case but the cut one reads.
    JsonValue unbounded;
    EXPECT_EQ(parseJson(c.text, unbounded), c.failure != JsonFailure::kSyntax);
  }

  // A read that passes the bound stops there: of a million values it
  // keeps no more than the limit.
  std::string many = "[";
  for (int i = 0; i < 1000000; ++i) many += i == 0 ? "0" : ",0";
  many += "]";
  JsonReader reader(many, 0, JsonLimits{1000, SIZE_MAX});
  JsonValue value;
  EXPECT_FALSE(reader.parseValue(value));
  EXPECT_EQ(reader.bound(), JsonFailure::kTooManyValues);
  EXPECT_LE(value.array.size(), 1000u);
  // After the first element, each element takes two bytes. The array itself is the first value, so
  // the 1001st value is element 999, at byte 1999. A pos() below 2100 shows that the read did not
  // go on past the bound.
  EXPECT_LT(reader.pos(), 2100u);
}

// Each pattern must read and write back unchanged at exactly kJsonMaxDepth levels and must fail as
// kTooDeep one level deeper. With its last closing byte dropped, it must fail as kSyntax, because
// no bound was passed.
TEST(JsonRead, NestingDepthIsBounded) {
  for (std::string_view kinds : {"[", "{", "[{"}) {
    const std::string deepest = nested(kJsonMaxDepth, kinds);
    std::string written;
    JsonValue value;
    ASSERT_TRUE(parseJson(deepest, value)) << kinds;
    serializeJson(value, written);
    EXPECT_EQ(written, deepest) << kinds;
    JsonFailure failure = JsonFailure::kSyntax;
    JsonValue deepestValue;
    EXPECT_TRUE(parseJson(deepest, deepestValue, JsonLimits(), &failure))
        << kinds;
    EXPECT_EQ(failure, JsonFailure::kNone) << kinds;
    JsonValue tooDeep;
    EXPECT_FALSE(parseJson(nested(kJsonMaxDepth + 1, kinds), tooDeep,
                           JsonLimits(), &failure))
        << kinds;
    EXPECT_EQ(failure, JsonFailure::kTooDeep) << kinds;
    // A document that fails for another reason is not called too deep.
    JsonValue broken;
    EXPECT_FALSE(parseJson(deepest.substr(0, deepest.size() - 1), broken,
                           JsonLimits(), &failure))
        << kinds;
    EXPECT_EQ(failure, JsonFailure::kSyntax) << kinds;
  }

  // The limit counts the containers open at once, not all of them.
  const std::string sibling = nested(kJsonMaxDepth - 1, "[");
  // Two 255-level siblings inside one array keep at most 256 containers open at once, because
  // NestingLevel lowers the depth again as each sibling closes.
  EXPECT_NE(rewrite("[" + sibling + "," + sibling + "]"), "<fail>");

  // Unclosed and closed nesting far beyond the limit fails cleanly.
  const std::string openArrays =
      readFile(kTestData /
               "JSONTestSuite/test_parsing/"
               "n_structure_100000_opening_arrays.json");
  // Without the size check, a missing file would read as empty text, which also writes "<fail>",
  // and the test would pass without testing anything.
  ASSERT_EQ(openArrays.size(), 100000u);
  EXPECT_EQ(rewrite(openArrays), "<fail>");
  std::string openObjects;
  for (int i = 0; i < 100000; ++i) openObjects += "{\"a\":";
  EXPECT_EQ(rewrite(openObjects), "<fail>");
  // Alternating kinds check that arrays and objects share one depth counter.
  EXPECT_EQ(rewrite(nested(100000, "[{")), "<fail>");
}

// The document holds one member for each jsonInt case: truncation toward zero for 3.9 and -3.9,
// clamping for 1e10, the infinities, 2147483647.9 and -2147483648.9, and the default -1 for every
// other kind.
TEST(JsonAccess, MembersAndDefaults) {
  JsonValue doc;
  ASSERT_TRUE(parseJson(
      "{\"pos\":3.9,\"neg\":-3.9,\"yes\":true,\"no\":false,\"text\":\"7\","
      "\"null\":null,\"list\":[1],\"obj\":{\"n\":1},\"big\":1e10,"
      "\"small\":-1e10,\"inf\":1e999,\"ninf\":-1e999,\"max\":2147483647.9,"
      "\"min\":-2147483648.9,\"over\":2147483648,\"Pos\":5}",
      doc));
  // NaN cannot be written in the text, so it is set directly; jsonInt must then give the default.
  setJsonNumber(doc, "nan", std::nan(""));

  const struct {
    std::string_view key;
    int32_t value;
  } kInts[] = {
      {"pos", 3},           {"neg", -3},        {"Pos", 5},
      {"yes", 1},           {"no", 0},          {"text", -1},
      {"null", -1},         {"list", -1},       {"obj", -1},
      {"missing", -1},      {"nan", -1},        {"big", INT32_MAX},
      {"small", INT32_MIN}, {"inf", INT32_MAX}, {"ninf", INT32_MIN},
      {"max", INT32_MAX},   {"min", INT32_MIN}, {"over", INT32_MAX},
  };
  for (const auto& c : kInts) {
    EXPECT_EQ(jsonInt(doc, c.key, -1), c.value) << c.key;
  }

  EXPECT_EQ(jsonString(doc, "text", "def"), "7");
  EXPECT_EQ(jsonString(doc, "pos", "def"), "def");
  EXPECT_EQ(jsonString(doc, "missing", "def"), "def");
  // Lookups are case-sensitive: "TEXT" and "OBJ" find nothing. "pos" is found, but it is a number,
  // so jsonString gives the default.
  EXPECT_EQ(jsonString(doc, "TEXT", "def"), "def");

  ASSERT_NE(jsonFind(doc, "obj"), nullptr);
  EXPECT_EQ(jsonInt(*jsonFind(doc, "obj"), "n", 0), 1);
  EXPECT_EQ(jsonFind(doc, "OBJ"), nullptr);

  // A value that is not an object has no members.
  const JsonValue* list = jsonFind(doc, "list");
  ASSERT_NE(list, nullptr);
  // jsonFind on an array returns null rather than indexing into it, so the accessors built on it
  // fall back to their defaults.
  EXPECT_EQ(jsonFind(*list, "0"), nullptr);
  EXPECT_EQ(jsonInt(*list, "0", 9), 9);
  EXPECT_EQ(jsonString(*list, "0", "d"), "d");
}

// Each setter replaces a member whatever its old kind. The last check reads "c" through operator[]
// to show that the old string field was not carried over into the new number.
TEST(JsonAccess, SettersReplaceWholeMembers) {
  JsonValue doc;
  ASSERT_TRUE(parseJson("{\"a\":{\"x\":1},\"b\":[2],\"c\":\"old\"}", doc));
  setJsonNumber(doc, "a", 2.5);
  setJsonString(doc, "b", "new\n");
  setJsonNumber(doc, "c", 3);
  setJsonString(doc, "d", "");
  std::string out;
  serializeJson(doc, out);
  EXPECT_EQ(out, "{\"a\":2.5,\"b\":\"new\\n\",\"c\":3,\"d\":\"\"}");
  EXPECT_TRUE(doc.object["c"].string.empty());

  // A copy is independent of its original, down to nested members.
  JsonValue original;
  ASSERT_TRUE(parseJson("{\"a\":{\"x\":1}}", original));
  // The copy shares no storage with the original: changing its nested member leaves the original's
  // x at 1.
  JsonValue copy = original;
  setJsonNumber(*jsonFind(copy, "a"), "x", 2);
  EXPECT_EQ(jsonInt(*jsonFind(original, "a"), "x", 0), 1);
}

// Integral values in [-2^63, 2^63) print as integers. 2^63 itself and anything beyond it take the
// 17-digit form, while -2^63 still lies inside the range and prints exactly.
TEST(JsonWrite, NumberForms) {
  const struct {
    double x;
    std::string_view text;
  } kCases[] = {
      {3.0, "3"},
      {2.5, "2.5"},
      {0.5, "0.5"},
      {-0.0, "0"},
      {0.1, "0.10000000000000001"},
      {1e20, "1e+20"},
      {1e-7, "9.9999999999999995e-08"},
      {9223372036854775808.0, "9.2233720368547758e+18"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {9223372036854774784.0, "9223372036854774784"},  // below 2^63
      {-9223372036854777856.0, "-9.2233720368547779e+18"},
      {1.5e300, "1.5000000000000001e+300"},
      {5e-324, "4.9406564584124654e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : kCases) {
    // Starting from "x" checks that the function appends to its output rather than replacing it.
    std::string out = "x";
    appendJsonNumber(out, c.x);
    EXPECT_EQ(out, "x" + std::string(c.text)) << c.text;
  }
}

// Only bytes below 0x20, the quote and the backslash are escaped. '/' stays plain, and 0x7F and
// above pass through as they are, so the writer never validates UTF-8.
TEST(JsonWrite, StringForms) {
  const struct {
    std::string_view bytes;
    std::string_view text;
  } kCases[] = {
      {"\t\x01/", "\"\\t\\u0001/\""},
      {"\b\f\n\r\"\\", "\"\\b\\f\\n\\r\\\"\\\\\""},
      {std::string_view("\0\x1F\x20", 3), "\"\\u0000\\u001f \""},
      {"\x7F\x80\xC3\xA9", "\"\x7F\x80\xC3\xA9\""},
      {"", "\"\""},
  };
  for (const auto& c : kCases) {
    std::string out = "x";
    appendJsonString(out, c.bytes);
    EXPECT_EQ(out, "x" + std::string(c.text)) << c.text;
  }
}

TEST(JsonWrite, KindOutsideTheEnumerationWritesNothing) {
  JsonValue value;
  // The cast makes a kind that no enumerator names. serializeJson's switch has no default, so it
  // appends nothing.
  value.kind = static_cast<JsonKind>(6);
  std::string out = "x";
  serializeJson(value, out);
  EXPECT_EQ(out, "x");
}

TEST(JsonWrite, RoundTripFiles) {
  // The writer's own forms for these documents: integral values in the
  // 64-bit range as integers (after rounding to double), the rest "%.17g".
  const struct {
    std::string_view file;
    std::string_view written;  // empty: the file's own text
  } kCases[] = {
      {"nativejson-benchmark/data/roundtrip/roundtrip01.json", ""},
      {"nativejson-benchmark/data/roundtrip/roundtrip02.json", ""},
      {"nativejson-benchmark/data/roundtrip/roundtrip03.json", ""},
      {"nativejson-benchmark/data/roundtrip/roundtrip04.json", ""},
      {"nativejson-benchmark/data/roundtrip/roundtrip05.json", ""},
      {"nativejson-benchmark/data/roundtrip/roundtrip06.json", ""},
      {"nativejson-benchmark/data/roundtrip/roundtrip07.json", ""},
      {"nativejson-benchmark/data/roundtrip/roundtrip08.json", ""},
      {"nativejson-benchmark/data/roundtrip/roundtrip09.json", ""},
      {"nativejson-benchmark/data/roundtrip/roundtrip10.json", ""},
      {"nativejson-benchmark/data/roundtrip/roundtrip11.json", ""},
      {"nativejson-benchmark/data/roundtrip/roundtrip12.json", ""},
      {"nativejson-benchmark/data/roundtrip/roundtrip13.json",
       "[-1234567890123456768]"},
      {"nativejson-benchmark/data/roundtrip/roundtrip14.json", ""},
      {"nativejson-benchmark/data/roundtrip/roundtrip15.json", ""},
      {"nativejson-benchmark/data/roundtrip/roundtrip16.json", ""},
      {"nativejson-benchmark/data/roundtrip/roundtrip17.json", ""},
      {"nativejson-benchmark/data/roundtrip/roundtrip18.json",
       "[1234567890123456768]"},
      {"nativejson-benchmark/data/roundtrip/roundtrip19.json",
       "[9.2233720368547758e+18]"},
      {"nativejson-benchmark/data/roundtrip/roundtrip20.json", "[0]"},
      {"nativejson-benchmark/data/roundtrip/roundtrip21.json", "[0]"},
      {"nativejson-benchmark/data/roundtrip/roundtrip22.json",
       "[1.2344999999999999]"},
      {"nativejson-benchmark/data/roundtrip/roundtrip23.json",
       "[-1.2344999999999999]"},
      {"nativejson-benchmark/data/roundtrip/roundtrip24.json",
       "[4.9406564584124654e-324]"},
      {"nativejson-benchmark/data/roundtrip/roundtrip25.json",
       "[2.2250738585072009e-308]"},
      {"nativejson-benchmark/data/roundtrip/roundtrip26.json",
       "[2.2250738585072014e-308]"},
      {"nativejson-benchmark/data/roundtrip/roundtrip27.json",
       "[1.7976931348623157e+308]"},
      {"JSONTestSuite/test_transform/number_1.0.json", "[1]"},
      {"JSONTestSuite/test_transform/number_1.000000000000000005.json", "[1]"},
      {"JSONTestSuite/test_transform/number_1000000000000000.json",
       "[1000000000000000]"},
      {"JSONTestSuite/test_transform/number_10000000000000000999.json",
       "[1e+19]"},
      {"JSONTestSuite/test_transform/number_1e-999.json", "[0]"},
      {"JSONTestSuite/test_transform/number_1e6.json", "[1000000]"},
      {"JSONTestSuite/test_transform/number_9223372036854775807.json",
       "[9.2233720368547758e+18]"},
      {"JSONTestSuite/test_transform/number_-9223372036854775808.json",
       "[-9223372036854775808]"},
      {"JSONTestSuite/test_transform/number_-9223372036854775809.json",
       "[-9223372036854775808]"},
      {"JSONTestSuite/test_transform/object_same_key_different_values.json",
       "{\"a\":2}"},
      {"JSONTestSuite/test_transform/object_same_key_unclear_values.json",
       "{\"a\":0}"},
      // The decomposed key (e, U+0301) sorts before the composed one.
      {"JSONTestSuite/test_transform/object_key_nfc_nfd.json",
       "{\"e\xCC\x81\":\"NFD\",\"\xC3\xA9\":\"NFC\"}"},
      {"JSONTestSuite/test_transform/string_2_escaped_invalid_codepoints.json",
       "[\"\xED\xA0\x80\xED\xA0\x80\"]"},
      {"JSONTestSuite/test_transform/string_with_escaped_NULL.json",
       "[\"A\\u0000B\"]"},
      {"JSONTestSuite/test_parsing/"
       "y_string_surrogates_U+1D11E_MUSICAL_SYMBOL_G_CLEF.json",
       "[\"\xF0\x9D\x84\x9E\"]"},
      {"JSONTestSuite/test_parsing/y_string_accepted_surrogate_pairs.json",
       "[\"\xF0\x9F\x98\xB9\xF0\x9F\x92\x8D\"]"},
      {"JSONTestSuite/test_parsing/i_string_inverted_surrogates_U+1D11E.json",
       "[\"\xED\xB4\x9E\xED\xA0\xB4\"]"},
  };
  // Each file is read, written back and compared with the expected text. The written text is then
  // rewritten once more, which must leave it unchanged.
  for (const auto& c : kCases) {
    std::string text = readFile(kTestData / c.file);
    ASSERT_FALSE(text.empty()) << c.file;
    while (text.back() == '\n') text.pop_back();
    // The file's final line feeds were stripped just before this, because the writer emits none;
    // only then can a file be compared with its own text.
    const std::string written = rewrite(text);
    EXPECT_EQ(written, c.written.empty() ? text : c.written) << c.file;
    EXPECT_EQ(rewrite(written), written) << c.file;
  }
}

// Files are grouped by name prefix as y_, n_ or i_. Only y_ documents must read, but every
// document that reads, whatever its group, must write text that rewrites to itself.
TEST(JsonSuite, EveryValidDocumentParsesAndNoneBreaksTheReader) {
  const auto folder = kTestData / "JSONTestSuite/test_parsing";
  int files[3] = {};
  int accepted[3] = {};
  const std::string_view prefixes[3] = {"y_", "n_", "i_"};
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const int group = name.starts_with("y_")   ? 0
                      : name.starts_with("n_") ? 1
                                               : 2;
    const std::string text = readFile(entry.path());
    JsonValue value;
    const bool ok = parseJson(text, value);
    ++files[group];
    if (ok) ++accepted[group];
    if (group == 0) {
      EXPECT_TRUE(ok) << name;
    }
    if (ok) {
      std::string written;
      serializeJson(value, written);
      EXPECT_EQ(rewrite(written), written) << name;
    }
  }
  // At least one y_ file must exist, so an empty or misplaced folder does not pass silently.
  EXPECT_GT(files[0], 0);
  for (int g = 0; g < 3; ++g) {
    // The acceptance counts for each group are printed and recorded as test properties but are not
    // checked.
    std::cout << prefixes[g] << " files accepted: " << accepted[g] << " of "
              << files[g] << "\n";
    ::testing::Test::RecordProperty(std::string(prefixes[g]) + "accepted",
                                    accepted[g]);
  }

  // Invalid documents that the lenient rules accept, and some they do not.
  const struct {
    std::string_view file;
    std::string_view written;
  } kLenient[] = {
      {"n_structure_trailing_#.json", "{\"a\":\"b\"}"},
      {"n_object_trailing_comment.json", "{\"a\":\"b\"}"},
      {"n_number_+1.json", "[1]"},
      {"n_number_-01.json", "[-1]"},
      {"n_number_2.e3.json", "[2000]"},
      {"n_string_escape_x.json", "[\"x00\"]"},
      {"n_string_unescaped_tab.json", "[\"\\t\"]"},
      {"n_string_backslash_00.json", "[\"\\u0000\"]"},
      {"n_number_NaN.json", "<fail>"},
      {"n_number_hex_1_digit.json", "<fail>"},
      {"n_array_extra_comma.json", "<fail>"},
      {"n_object_trailing_comma.json", "<fail>"},
      {"n_structure_whitespace_formfeed.json", "<fail>"},
      {"n_incomplete_true.json", "<fail>"},
      {"i_structure_500_nested_arrays.json", "<fail>"},
      {"i_structure_UTF-8_BOM_empty_object.json", "<fail>"},
  };
  for (const auto& c : kLenient) {
    // The table pins which invalid documents read and what they write, so any change to the
    // reader's lenient rules shows up here.
    EXPECT_EQ(rewrite(readFile(folder / c.file)), c.written) << c.file;
  }
}

// Switches the whole process to the first installed locale whose decimal point is a comma, reads
// and writes numbers there, and restores the saved locale before the checks, on the skip path as
// well.
TEST(JsonLocale, CommaDecimalLocaleChangesNothing) {
  // setlocale returns a pointer into storage that the next call may overwrite, so the name is
  // copied into a std::string first.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  bool found = false;
  for (const char* name :
       {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "nl_NL.UTF-8",
        "ru_RU.UTF-8", "German_Germany.1252", "de-DE"}) {
    if (std::setlocale(LC_ALL, name) != nullptr &&
        std::localeconv()->decimal_point[0] == ',') {
      found = true;
      break;
    }
  }
  if (!found) {
    std::setlocale(LC_ALL, saved.c_str());
    GTEST_SKIP() << "no locale with a decimal comma is installed";
  }
  const std::string written = rewrite("[1.5,0.1,-2.5e-3,1e20,3]");
  std::string number;
  appendJsonNumber(number, 2.5);
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(written,
            "[1.5,0.10000000000000001,-0.0025000000000000001,1e+20,3]");
  EXPECT_EQ(number, "2.5");
}

}  // namespace
}  // namespace nsc
