#include "base/json.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "base/text.h"

namespace nsc {
namespace {

bool isNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' ||
         c == 'e' || c == 'E';
}

// The hexadecimal number at the start of `digits`, read up to the first byte
// that is not a hex digit (0 when the first one is not).
uint32_t leadingHexValue(std::string_view digits) {
  uint32_t value = 0;
  for (char c : digits) {
    const int digit = hexDigitValue(c);
    if (digit < 0) break;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return value;
}

bool isHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// For an unsigned decimal number that std::from_chars found outside the
// range of double: whether it lies above the range (rather than below it).
// The order of magnitude of the first significant digit decides: overflow
// needs about +309 and underflow about -323, so 0 separates them safely.
bool isAboveRange(std::string_view number) {
  int64_t order = 0;
  bool seenPoint = false;
  bool seenSignificant = false;
  size_t i = 0;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    if (number[i] == '.') {
      seenPoint = true;
    } else if (!seenSignificant && number[i] == '0') {
      if (seenPoint) --order;
    } else {
      seenSignificant = true;
      if (!seenPoint) ++order;
    }
  }
  int64_t exponent = 0;
  bool negativeExponent = false;
  if (i < number.size()) ++i;  // the 'e'
  if (i < number.size() && (number[i] == '+' || number[i] == '-')) {
    negativeExponent = number[i++] == '-';
  }
  constexpr int64_t kSaturated = 1'000'000'000;  // far beyond any double
  for (; i < number.size(); ++i) {
    if (exponent < kSaturated) exponent = exponent * 10 + (number[i] - '0');
  }
  return order + (negativeExponent ? -exponent : exponent) > 0;
}

// strtod's reading of `run` in the "C" locale: the value of its longest
// prefix that is a decimal floating-point number, or 0 when there is none.
// std::from_chars does the locale-independent work; it takes no '+' and
// reports out-of-range values without one, so both are handled here.
double leadingDecimalValue(std::string_view run) {
  const char* first = run.data();
  const char* const last = first + run.size();
  bool negative = false;
  if (first != last && (*first == '+' || *first == '-')) {
    negative = *first == '-';
    ++first;
  }
  // A second sign ("+-7") leaves no number; from_chars would take the '-'.
  if (first == last || *first == '+' || *first == '-') return 0;
  double value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  if (error == std::errc::invalid_argument) return 0;
  if (error == std::errc::result_out_of_range) {
    value = isAboveRange(std::string_view(first, end - first))
                ? std::numeric_limits<double>::infinity()
                : 0.0;
  }
  return negative ? -value : value;
}

// Keeps the reader's count of open arrays and objects while one is read.
class NestingLevel {
 public:
  explicit NestingLevel(int& depth) : depth_(depth) { ++depth_; }
  ~NestingLevel() { --depth_; }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;

 private:
  int& depth_;
};

}  // namespace

void JsonReader::skipWhitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

bool JsonReader::parseValue(JsonValue& out) {
  if (++values_ > limits_.maxValues) {
    bound_ = JsonFailure::kTooManyValues;
    return false;
  }
  skipWhitespace();
  const std::string_view rest = text_.substr(pos_);
  switch (rest.empty() ? '\0' : rest.front()) {
    case '"':
      out.kind = kString;
      return parseString(out.string);
    case '[':
      return parseArray(out);
    case '{':
      return parseObject(out);
    case 't':
    case 'f':
      if (rest.starts_with("true")) {
        out.kind = kBool;
        out.boolean = true;
        pos_ += 4;
        return true;
      }
      if (rest.starts_with("false")) {
        out.kind = kBool;
        out.boolean = false;
        pos_ += 5;
        return true;
      }
      return false;
    case 'n':
      if (rest.starts_with("null")) {
        out.kind = kNull;
        pos_ += 4;
        return true;
      }
      return false;
    default:
      return parseNumber(out);
  }
}

bool JsonReader::parseArray(JsonValue& out) {
  assert(pos_ < text_.size() && text_[pos_] == '[');
  if (depth_ >= kJsonMaxDepth) {
    bound_ = JsonFailure::kTooDeep;
    return false;
  }
  const NestingLevel level(depth_);
  out.kind = kArray;
  ++pos_;
  skipWhitespace();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    return true;
  }
  for (;;) {
    JsonValue element;
    if (!parseValue(element)) return false;
    out.array.push_back(std::move(element));
    skipWhitespace();
    if (pos_ == text_.size()) return false;
    const char c = text_[pos_++];
    if (c == ']') return true;
    if (c != ',') return false;
  }
}

bool JsonReader::parseObject(JsonValue& out) {
  assert(pos_ < text_.size() && text_[pos_] == '{');
  if (depth_ >= kJsonMaxDepth) {
    bound_ = JsonFailure::kTooDeep;
    return false;
  }
  const NestingLevel level(depth_);
  out.kind = kObject;
  ++pos_;
  skipWhitespace();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    return true;
  }
  for (;;) {
    skipWhitespace();
    if (pos_ == text_.size() || text_[pos_] != '"') return false;
    std::string key;
    if (!parseString(key)) return false;
    skipWhitespace();
    if (pos_ == text_.size() || text_[pos_] != ':') return false;
    ++pos_;
    JsonValue member;
    if (!parseValue(member)) return false;
    out.object.insert_or_assign(std::move(key), std::move(member));
    skipWhitespace();
    if (pos_ == text_.size()) return false;
    const char c = text_[pos_++];
    if (c == '}') return true;
    if (c != ',') return false;
  }
}

bool JsonReader::parseString(std::string& out) {
  assert(pos_ < text_.size() && text_[pos_] == '"');
  ++pos_;
  const size_t begin = out.size();
  for (;;) {
    // Plain bytes, control bytes and bytes of 0x80 and above included, are
    // copied in one piece up to the next quote or backslash. An escape
    // adds at most four bytes, so a check before each piece bounds the
    // string.
    const size_t stop = text_.find_first_of("\"\\", pos_);
    if (stop == std::string_view::npos) return false;
    if (out.size() - begin + (stop - pos_) > limits_.maxStringBytes) {
      bound_ = JsonFailure::kStringTooLong;
      return false;
    }
    out.append(text_.data() + pos_, stop - pos_);
    pos_ = stop + 1;
    if (text_[stop] == '"') return true;
    if (pos_ == text_.size()) return false;
    const char letter = text_[pos_++];
    switch (letter) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        if (text_.size() - pos_ < 4) return false;
        uint32_t code = leadingHexValue(text_.substr(pos_, 4));
        pos_ += 4;
        // A high surrogate directly followed by the escape of a low one is
        // the pair of one code point beyond U+FFFF. The low half takes all
        // four digits, so the lenient hex reading cannot make one up.
        if (isHighSurrogate(code) && text_.size() - pos_ >= 6 &&
            text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
          const uint32_t low = leadingHexValue(text_.substr(pos_ + 2, 4));
          if (isLowSurrogate(low)) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            pos_ += 6;
          }
        }
        // A lone surrogate is kept, in the three-byte form.
        appendUtf8(&out, code);
        break;
      }
      default:  // '"', '\\', '/' and any unknown letter stand for themselves
        out += letter;
        break;
    }
  }
}

bool JsonReader::parseNumber(JsonValue& out) {
  const size_t start = pos_;
  while (pos_ < text_.size() && isNumberByte(text_[pos_])) ++pos_;
  if (pos_ == start) return false;
  out.kind = kNumber;
  out.number = leadingDecimalValue(text_.substr(start, pos_ - start));
  return true;
}

bool parseJson(std::string_view text, JsonValue& out) {
  JsonFailure ignored = JsonFailure::kNone;
  return parseJson(text, out, JsonLimits(), &ignored);
}

bool parseJson(std::string_view text, JsonValue& out, const JsonLimits& limits,
               JsonFailure* failure) {
  // The value's own reading skips the leading white space; the trailing
  // white space belongs to what is ignored.
  JsonReader reader(text, 0, limits);
  const bool read = reader.parseValue(out);
  *failure = read                                   ? JsonFailure::kNone
             : reader.bound() != JsonFailure::kNone ? reader.bound()
                                                    : JsonFailure::kSyntax;
  return read;
}

const JsonValue* jsonFind(const JsonValue& object, std::string_view key) {
  if (object.kind != kObject) return nullptr;
  const auto it = object.object.find(std::string(key));
  return it == object.object.end() ? nullptr : &it->second;
}

JsonValue* jsonFind(JsonValue& object, std::string_view key) {
  return const_cast<JsonValue*>(
      jsonFind(static_cast<const JsonValue&>(object), key));
}

int32_t jsonInt(const JsonValue& object, std::string_view key, int32_t def) {
  const JsonValue* member = jsonFind(object, key);
  if (member == nullptr) return def;
  if (member->kind == kBool) return member->boolean ? 1 : 0;
  if (member->kind != kNumber) return def;
  const double x = member->number;
  if (std::isnan(x)) return def;
  // Clamping before the conversion keeps it defined; inside the range the
  // conversion truncates toward zero.
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  if (x >= static_cast<double>(kMax)) return kMax;
  if (x <= static_cast<double>(kMin)) return kMin;
  return static_cast<int32_t>(x);
}

std::string jsonString(const JsonValue& object, std::string_view key,
                       std::string_view def) {
  const JsonValue* member = jsonFind(object, key);
  if (member == nullptr || member->kind != kString) return std::string(def);
  return member->string;
}

void setJsonNumber(JsonValue& object, std::string_view key, double x) {
  assert(object.kind == kObject);
  JsonValue value;
  value.kind = kNumber;
  value.number = x;
  object.object.insert_or_assign(std::string(key), std::move(value));
}

void setJsonString(JsonValue& object, std::string_view key,
                   std::string_view s) {
  assert(object.kind == kObject);
  JsonValue value;
  value.kind = kString;
  value.string = s;
  object.object.insert_or_assign(std::string(key), std::move(value));
}

void serializeJson(const JsonValue& value, std::string& out) {
  switch (value.kind) {
    case kNull:
      out += "null";
      break;
    case kBool:
      out += value.boolean ? "true" : "false";
      break;
    case kNumber:
      appendJsonNumber(out, value.number);
      break;
    case kString:
      appendJsonString(out, value.string);
      break;
    case kArray: {
      out += '[';
      bool first = true;
      for (const JsonValue& element : value.array) {
        if (!first) out += ',';
        first = false;
        serializeJson(element, out);
      }
      out += ']';
      break;
    }
    case kObject: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.object) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, key);
        out += ':';
        serializeJson(member, out);
      }
      out += '}';
      break;
    }
  }
}

void appendJsonNumber(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  constexpr double kTwoTo63 = 9223372036854775808.0;
  char buffer[32];  // "%.17g" needs at most 24 bytes
  std::to_chars_result result;
  if (std::trunc(x) == x && x >= -kTwoTo63 && x < kTwoTo63) {
    result = std::to_chars(buffer, buffer + sizeof buffer,
                           static_cast<long long>(x));
  } else {
    // With a precision, to_chars formats exactly as printf's "%.17g" does
    // in the "C" locale.
    result = std::to_chars(buffer, buffer + sizeof buffer, x,
                           std::chars_format::general, 17);
  }
  assert(result.ec == std::errc());
  out.append(buffer, result.ptr);
}

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
          out += "\\u00";
          out += kHexDigits[byte >> 4];
          out += kHexDigits[byte & 0xF];
        } else {
          out += c;
        }
        break;
      }
    }
  }
  out += '"';
}

}  // namespace nsc
