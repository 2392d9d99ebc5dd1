#include "sim/rig/loopback.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/process.h"

namespace nsc::sim {

std::string nextLoopbackAddress() {
  static std::atomic<std::uint32_t> counter{0};
  std::uint32_t n = counter.fetch_add(1);
  // Spread processes over the 127/8 block; the counter walks on from there.
  std::uint32_t h = platform::currentProcessId() * 0x9E3779B1u;
  h ^= h >> 15;
  h += n * 0x85EBCA77u;
  h ^= h >> 13;
  h *= 0xC2B2AE3Du;
  h ^= h >> 16;
  unsigned a = 1 + (h % 254);
  unsigned b = (h >> 8) % 256;
  unsigned c = 1 + ((h >> 16) % 254);
  char text[20];
  std::snprintf(text, sizeof text, "127.%u.%u.%u", a, b, c);
  return text;
}

}  // namespace nsc::sim
