/*
 * Text helpers for the engine: copies into fixed C buffers that are cut to fit and always
 * terminated, malloc'd copies and taking them back, ASCII lowering, and checks for line breaks,
 * control bytes and well-formed UTF-8 holding only XML characters.
 */
#include "engine/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace nsc {

void setError(std::string* error, std::string_view message) {
  if (error != nullptr) error->assign(message);
}

// Copies at most size-1 bytes and then the terminator, so "hello" into size 3 gives "he"; a null
// buffer or a size below 1 writes nothing.
void writeCutText(char* buffer, long long size, std::string_view text) {
  if (buffer == nullptr || size < 1) return;
  const std::size_t count =
      std::min(text.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(buffer, text.data(), count);
  buffer[count] = '\0';
}

void copyToField(char* field, std::size_t width, std::string_view text) {
  if (width == 0) return;
  // Zeroing the whole field first leaves every byte after the text zero, not only the terminator.
  std::memset(field, 0, width);
  writeCutText(field, static_cast<long long>(width), text);
}

void writeTraceLine(const char* prefix, const char* format, va_list args) {
  char line[2048];
  // Lines longer than 2047 bytes are cut; args is used up here, so a caller that needs it again
  // must va_copy it first.
  std::vsnprintf(line, sizeof line, format, args);
  std::fprintf(stderr, "%s %s\n", prefix, line);
}

// Null when malloc fails; empty text still gets a one-byte block that holds only the terminator.
char* toMallocString(std::string_view text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

std::string takeHeapText(char* block) {
  const HeapText owned(block);
  return owned != nullptr ? std::string(owned.get()) : std::string();
}

std::string asciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool holdsLineBreakOrNul(std::string_view text) {
  // The length 3 keeps the NUL in the set; a set built from the bare literal would stop at the NUL
  // and hold only CR and LF.
  return text.find_first_of(std::string_view("\r\n\0", 3)) !=
         std::string_view::npos;
}

bool isXmlCharText(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    std::uint32_t least = 0;  // the smallest code of that length
    if (lead < 0x80) {
      length = 1;
      code = lead;
    } else if (lead >= 0xC0 && lead < 0xE0) {
      length = 2;
      code = lead & 0x1F;
      least = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      length = 3;
      code = lead & 0x0F;
      least = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF8) {
      length = 4;
      code = lead & 0x07;
      least = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    const bool allowed = code == '\t' || code == '\n' || code == '\r' ||
                         (code >= 0x20 && code <= 0xD7FF) ||
                         (code >= 0xE000 && code <= 0xFFFD) ||
                         (code >= 0x10000 && code <= 0x10FFFF);
    // A code below least is an overlong form: C0 80 decodes to 0, which is below 0x80. The allowed
    // ranges also leave out the surrogates D800 to DFFF and everything above 10FFFF.
    if (code < least || !allowed) return false;
    i += length;
  }
  return true;
}

bool holdsControlOrSpace(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Space, every C0 control and DEL count; bytes from 0x80 up pass.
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
