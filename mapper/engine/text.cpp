#include "engine/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace nsc {

void setError(std::string* error, std::string_view message) {
  if (error != nullptr) error->assign(message);
}

void writeCutText(char* buffer, long long size, std::string_view text) {
  if (buffer == nullptr || size < 1) return;
  const std::size_t count =
      std::min(text.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(buffer, text.data(), count);
  buffer[count] = '\0';
}

void copyToField(char* field, std::size_t width, std::string_view text) {
  if (width == 0) return;
  std::memset(field, 0, width);
  writeCutText(field, static_cast<long long>(width), text);
}

void writeTraceLine(const char* prefix, const char* format, va_list args) {
  char line[2048];
  std::vsnprintf(line, sizeof line, format, args);
  std::fprintf(stderr, "%s %s\n", prefix, line);
}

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
  return text.find_first_of(std::string_view("\r\n\0", 3)) !=
         std::string_view::npos;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace nsc
