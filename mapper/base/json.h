// A small JSON document model for the controller link: a value type, a
// lenient recursive-descent reader and a compact writer that emits object
// keys in sorted order.
//
// Text is 8-bit (UTF-8 by convention): strings are stored as bytes and
// nothing is validated. The reader is lenient in a few fixed ways:
//   - whatever follows the value (and its trailing white space) is ignored;
//   - literals need no delimiter ("truex" reads true and leaves the x);
//   - a number is the longest run of the bytes + - . 0-9 e E, valued like
//     strtod in the "C" locale ("-" gives 0, "1-2" gives 1, "+7" gives 7);
//   - an unknown escape letter stands for itself ("\q" gives q);
//   - a \u escape of a high surrogate directly followed by a \u escape of
//     a low one gives their code point in four bytes of UTF-8; every other
//     \u escape, a lone surrogate included, is encoded as UTF-8 on its own
//     (a surrogate in three bytes, which is not valid UTF-8);
//   - in an object the last of several members of one name wins.
// Reading and writing do not depend on the process locale.
#ifndef NSC_BASE_JSON_H_
#define NSC_BASE_JSON_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nsc {

// The kind of a JsonValue. Its numbers are fixed.
enum JsonKind : uint32_t {
  kNull = 0,
  kBool = 1,
  kNumber = 2,
  kString = 3,
  kArray = 4,
  kObject = 5,
};

// One value of a document. Every field is present whatever the kind; only
// the one that belongs to `kind` is meaningful. A default value is kNull
// with every field empty. Copies are deep.
struct JsonValue {
  JsonKind kind = kNull;
  bool boolean = false;
  double number = 0;  // every number is held as a double
  std::string string;
  std::vector<JsonValue> array;
  // Keys are unique and iterate in ascending unsigned byte order (a shorter
  // prefix first), which is the order the writer emits.
  std::map<std::string, JsonValue> object;
};

// The reader accepts at most this many arrays and objects nested inside one
// another; a deeper document fails to read. It bounds the reader's recursion
// on text that comes from the network.
inline constexpr int kJsonMaxDepth = 256;

// Further bounds on one read, for text from the network: the number of
// values of any kind (the document itself included, object keys not) and
// the bytes of one string, a key or a value, as its escapes read. A read
// fails as soon as it passes one, before it keeps anything more; so a
// document's model costs at most about maxValues times the size of a
// JsonValue and its object member, beside the text's own bytes. The
// default bounds neither.
struct JsonLimits {
  size_t maxValues = SIZE_MAX;
  size_t maxStringBytes = SIZE_MAX;
};

// Why a read failed.
enum class JsonFailure {
  kNone = 0,
  kSyntax,         // the text is not a value, or not a whole one
  kTooDeep,        // arrays and objects nest beyond kJsonMaxDepth
  kTooManyValues,  // more values than JsonLimits::maxValues
  kStringTooLong,  // a string longer than JsonLimits::maxStringBytes
};

// The state of one read: the text (borrowed; it must outlive the reader) and
// the position of the next byte to read. A NUL byte in the text is an
// ordinary byte; the end of the view is the end of the text.
//
// Each step starts at pos() and leaves pos() just after what it consumed.
// A step that fails returns false with `out` partly filled and pos()
// somewhere inside the text; discard both. A step fills the fields of `out`
// that belong to what it read and does not clear the others, so pass a
// default value.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text, size_t pos = 0,
                      JsonLimits limits = {})
      : text_(text), pos_(pos), limits_(limits) {}

  std::string_view text() const { return text_; }
  size_t pos() const { return pos_; }
  // Set once a step failed on one of the bounds (kTooDeep,
  // kTooManyValues, kStringTooLong), so that a caller can say why a
  // document did not read; kNone otherwise.
  JsonFailure bound() const { return bound_; }

  // Skips space, tab, line feed and carriage return.
  void skipWhitespace();

  // Skips white space and reads one value of any kind. Fails on a byte that
  // starts no value (a number run cannot be empty), on a broken literal
  // ("tru"), and when a nested value fails.
  bool parseValue(JsonValue& out);

  // Reads an array; needs pos() at '['. Fails on a missing ',' or ']', on a
  // trailing comma, at the end of the text and beyond kJsonMaxDepth.
  bool parseArray(JsonValue& out);

  // Reads an object; needs pos() at '{'. Fails on a key that is not a
  // string, a missing ':', ',' or '}', a trailing comma, at the end of the
  // text and beyond kJsonMaxDepth. The last duplicate key wins.
  bool parseObject(JsonValue& out);

  // Reads a string and appends its bytes to `out`; needs pos() at '"'.
  // Fails when the text ends before the closing quote, after a backslash,
  // or with fewer than four bytes after \u. The four bytes of a \u escape
  // are read as hexadecimal up to the first byte that is not a hex digit
  // ("\u00zz" gives the byte 0) and always consumed. A high surrogate
  // (D800 to DBFF) and the escape of a low one (DC00 to DFFF) right after
  // it are read as one pair; a high surrogate followed by anything else is
  // taken alone and what follows is read as it stands.
  bool parseString(std::string& out);

  // Reads the longest run of + - . 0-9 e E as a number: the value of the
  // run's longest prefix that forms a decimal floating-point number (as
  // strtod in the "C" locale reads it, out-of-range values giving +-infinity
  // or +-0), or 0 when no prefix does. The whole run is consumed. Fails only
  // on an empty run.
  bool parseNumber(JsonValue& out);

 private:
  std::string_view text_;
  size_t pos_;
  JsonLimits limits_;
  int depth_ = 0;      // arrays and objects open at pos_
  size_t values_ = 0;  // values begun so far
  JsonFailure bound_ = JsonFailure::kNone;
};

// Reads one value from `text` into `out` (which should be a default value).
// White space before and after the value is skipped and whatever follows is
// ignored. Returns false when no value can be read; `out` is then partly
// filled and should be discarded.
bool parseJson(std::string_view text, JsonValue& out);
// The same within `limits`; `*failure` (not null) tells why a read failed,
// kNone after one that succeeded.
bool parseJson(std::string_view text, JsonValue& out, const JsonLimits& limits,
               JsonFailure* failure);

// The member of `object` named exactly `key` (case-sensitive), or null when
// `object` is not a kObject or has no such member.
const JsonValue* jsonFind(const JsonValue& object, std::string_view key);
JsonValue* jsonFind(JsonValue& object, std::string_view key);

// The member `key` as a 32-bit integer: a number truncated toward zero, a
// bool as 1 or 0, `def` when the member is missing or of another kind.
// A NaN gives `def`; infinities and numbers beyond the int32 range give
// INT32_MIN or INT32_MAX.
int32_t jsonInt(const JsonValue& object, std::string_view key, int32_t def);

// The member `key` when it is a string, else `def` (also for a number).
std::string jsonString(const JsonValue& object, std::string_view key,
                       std::string_view def);

// Set member `key` of `object` (a kObject) to a new number or string value,
// replacing any member of that name whatever its kind.
void setJsonNumber(JsonValue& object, std::string_view key, double x);
void setJsonString(JsonValue& object, std::string_view key, std::string_view s);

// Appends the compact text of `value` to `out` (without clearing it): no
// white space, object members in key order. A kind outside kNull..kObject
// appends nothing.
void serializeJson(const JsonValue& value, std::string& out);

// Appends a number as the writer writes it: "null" when not finite; a value
// without fractional part in [-2^63, 2^63) as a 64-bit integer (-0 as 0);
// any other with 17 significant digits like "%.17g" (0.1 as
// 0.10000000000000001, 1e20 as 1e+20). Always with a full stop.
void appendJsonNumber(std::string& out, double x);

// Appends `s` quoted: \b \t \n \f \r, \" and \\ for those bytes, other bytes
// below 0x20 as \u00xx (lower-case hex), every other byte unchanged.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace nsc

#endif  // NSC_BASE_JSON_H_
