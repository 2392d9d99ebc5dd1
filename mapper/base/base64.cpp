/*
 * Converts bytes to standard Base64 text and back. The encoder packs each three bytes into a
 * 24-bit group, emits four six-bit alphabet indices and pads a short tail. The decoder streams six
 * bits per alphabet character through a bit buffer and ignores every other byte.
 */
#include "base/base64.h"

#include <cstddef>
#include <cstdint>

namespace nsc {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six-bit value of an alphabet character, -1 for every other byte.
int alphabetValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes make 2 groups, which is 8
  // characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16 |
                          static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                          static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits; "=" stands for each of them.
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    // With one byte left, only two characters carry data: 'M' (0x4D) gives group 0x4D0000, indices
    // 19 and 16, and so "TQ==".
    if (rest == 2) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    const int value = alphabetValue(c);
    if (value < 0) continue;
    // Masking to 24 bits keeps the shift from overflowing. At most 13 bits are ever pending,
    // because a byte is taken out as soon as eight are held.
    bits = (bits << 6 | static_cast<std::uint32_t>(value)) & 0xffffff;
    held += 6;
    // `held` counts the pending low bits, so the byte is the eight just above them. For "Zg", 12
    // bits 0x660 are held after 'g'; 0x66 comes out, and 4 bits are left unused.
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xff);
    }
  }
  return out;
}

}  // namespace nsc
