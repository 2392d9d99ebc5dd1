/*
 * Helpers for bounded copies into caller buffers and fixed fields, malloc'd texts passed across
 * plain-function interfaces and taken back into std::string, ASCII lowering, and byte checks for
 * line breaks, controls and hex digits. utf8SequenceLength decodes one sequence. isXmlCharText
 * uses it to walk a text sequence by sequence and tests each code point with isXmlChar. appendUtf8
 * goes the other way and encodes one code point.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace nsc {

void setError(std::string* error, std::string_view message) {
  if (error != nullptr) error->assign(message);
}

void writeCutText(char* buffer, long long size, std::string_view text) {
  if (buffer == nullptr || size < 1) return;
  // size is at least 1 here, so size - 1 cannot go below 0; e.g. size 4 and the text "hello" copy
  // 3 bytes, and the NUL lands at buffer[3].
  const std::size_t count =
      std::min(text.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(buffer, text.data(), count);
  buffer[count] = '\0';
}

void copyToField(char* field, std::size_t width, std::string_view text) {
  if (width == 0) return;
  // Zeroing the whole field first leaves every byte after the terminator zero, not just the one
  // NUL that writeCutText places.
  std::memset(field, 0, width);
  writeCutText(field, static_cast<long long>(width), text);
}

void writeTraceLine(const char* prefix, const char* format, va_list args) {
  char line[2048];
  // The formatted text is cut to 2047 bytes plus its NUL before the single fprintf that adds the
  // prefix and the line feed.
  std::vsnprintf(line, sizeof line, format, args);
  std::fprintf(stderr, "%s %s\n", prefix, line);
}

char* toMallocString(std::string_view text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  // The empty text skips memcpy, whose source might then be null; its one-byte block holds just
  // the NUL.
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

std::string takeHeapText(char* block) {
  // The block is owned before the copy is made, so free runs on either branch when owned goes out
  // of scope.
  const HeapText owned(block);
  return owned != nullptr ? std::string(owned.get()) : std::string();
}

std::string asciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only bytes 'A' to 'Z' change, so UTF-8 multi-byte sequences, whose bytes are all 0x80 or
    // above, pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool holdsLineBreakOrNul(std::string_view text) {
  // The explicit length 3 puts the NUL into the set; the literal read as a NUL-terminated string
  // would stop before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) !=
         std::string_view::npos;
}

std::size_t utf8SequenceLength(std::string_view text, char32_t* codePoint) {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  }
  std::size_t length = 0;
  // The range of the second byte, narrower than 0x80..0xBF where a wider
  // one would admit overlong forms, surrogates or values above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Leads 0xC0 and 0xC1 could only start overlong two-byte forms. They fall to the else branch, as
  // do continuation bytes 0x80 to 0xBF and 0xF5 to 0xFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After 0xE0 a second byte below 0xA0 would be an overlong form of a value below U+0800; after
    // 0xED one above 0x9F would encode a surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // After 0xF0 the second byte must be at least 0x90 to reach U+10000; after 0xF4 it stops at
    // 0x8F to stay at or below U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length is checked before any byte after the first is read.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  // 0x7F >> length keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. E.g. C2 80 gives 0x02 << 6 | 0 = 0x80.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    // The second byte has already passed a range test that lies within 0x80 to 0xBF, so this test
    // decides only for the third and fourth bytes.
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  *codePoint = value;
  return length;
}

void appendUtf8(std::string* out, char32_t code) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    // E.g. U+07FF gives 0xC0 | 0x1F = 0xDF, then 0x80 | 0x3F = 0xBF.
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

bool isXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool isXmlCharText(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t code = 0;
    const std::size_t length = utf8SequenceLength(text.substr(i), &code);
    // A malformed sequence or a disallowed code point ends the walk at once; the empty text
    // passes.
    if (length == 0 || !isXmlChar(code)) return false;
    i += length;
  }
  return true;
}

bool holdsControlOrSpace(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Byte 0x20 is the space. Bytes 0x80 and above are not counted, so UTF-8 text in a URL passes.
    if (byte <= 0x20 || byte == 0x7f) return true;
  }
  return false;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace nsc
