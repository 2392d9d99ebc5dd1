// The file name of an exported model.
#include "reconstruct/model_file.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace nsc {
namespace {

// A path component holds at most 255 bytes (or UTF-16 units, never more
// than the UTF-8 bytes of the same text). One byte stays free for the
// device-name mark.
constexpr std::size_t kMaxStemBytes =
    255 - (sizeof kModelFileExtension - 1) - 1;

// Names Windows opens as devices, whatever extension follows.
constexpr std::array<std::string_view, 6> kDeviceWords = {
    "CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
// COM and LPT are devices with a digit or a superscript one, two or three.
constexpr std::array<std::string_view, 2> kDevicePrefixes = {"COM", "LPT"};
constexpr std::array<std::string_view, 3> kSuperscriptDigits = {
    "\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};

// Whether Windows refuses `c` anywhere in a file name; these are the
// separators of every system too.
bool isForbiddenInFileName(char c) {
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return static_cast<unsigned char>(c) < 0x20;
  }
}

bool sameLetters(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char folded = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    if (folded != upper[i]) return false;
  }
  return true;
}

bool isDeviceWord(std::string_view word) {
  for (const std::string_view device : kDeviceWords) {
    if (sameLetters(word, device)) return true;
  }
  if (word.size() < 4) return false;
  for (const std::string_view prefix : kDevicePrefixes) {
    if (!sameLetters(word.substr(0, 3), prefix)) continue;
    const std::string_view number = word.substr(3);
    if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') {
      return true;
    }
    for (const std::string_view digit : kSuperscriptDigits) {
      if (number == digit) return true;
    }
  }
  return false;
}

}  // namespace

std::string modelFileName(std::string_view modelName) {
  std::string stem(modelName);
  for (char& c : stem) {
    if (isForbiddenInFileName(c)) c = '_';
  }

  if (stem.size() > kMaxStemBytes) {
    std::size_t cut = kMaxStemBytes;
    // Never keep the lead byte of a UTF-8 sequence without its tail.
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    stem.resize(cut);
  }

  std::size_t wordEnd = stem.find('.');
  if (wordEnd == std::string::npos) wordEnd = stem.size();
  while (wordEnd > 0 && stem[wordEnd - 1] == ' ') --wordEnd;
  if (isDeviceWord(std::string_view(stem).substr(0, wordEnd))) {
    stem.insert(wordEnd, 1, '_');
  }
  return stem + kModelFileExtension;
}

}  // namespace nsc
