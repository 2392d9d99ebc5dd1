// The native twin, for the tests of the portable helpers: each wchar_t is
// taken as one UTF-16 code unit, as on Windows.
#include <cstdint>

#include "utf8.h"

namespace {

// Encodes one code point in the fewest UTF-8 bytes: one below 0x80, two below 0x800, three below
// 0x10000, else four; U+00E9 gives 0xC3 0xA9.
void appendUtf8(std::uint32_t code, std::string* out) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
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

bool isHigh(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string utf16ToUtf8(const wchar_t* utf16) {
  if (utf16 == nullptr) return {};
  std::string utf8;
  for (const wchar_t* p = utf16; *p != 0; ++p) {
    const auto unit = static_cast<std::uint32_t>(*p);
    // Units above 0xFFFF, possible with 32-bit wchar_t, and a low surrogate with no high one
    // before it make the whole text empty.
    if (unit > 0xFFFF || isLow(unit)) return {};
    if (!isHigh(unit)) {
      appendUtf8(unit, &utf8);
      continue;
    }
    // Reading p[1] stays in bounds: at worst it is the closing NUL, which is not a low surrogate.
    const auto next = static_cast<std::uint32_t>(p[1]);
    if (!isLow(next)) return {};
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra ++p skips the low unit.
    appendUtf8(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00), &utf8);
    ++p;
  }
  return utf8;
}
