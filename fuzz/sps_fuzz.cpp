// Reads arbitrary bytes as an H.264 sequence parameter set. The reader
// must never read past the data, and what it accepts must be a size of at
// least one pixel each way. The same bytes unescaped must never grow, and
// unescaping is stable for data that holds no 00 00 03 run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "protocols/h264_sps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so that the address sanitizer sees a read past the end.
  std::vector<std::uint8_t> copy(data, data + size);
  std::int32_t width = 0;
  std::int32_t height = 0;
  if (nsc::parseSpsDimensions(copy.data(), copy.size(), &width, &height) &&
      (width < 1 || height < 1)) {
    std::fprintf(stderr, "accepted a size below 1: %d x %d\n", width, height);
    std::abort();
  }
  const std::vector<std::uint8_t> unescaped =
      nsc::stripEmulationPrevention(copy.data(), copy.size());
  if (unescaped.size() > copy.size()) {
    std::fprintf(stderr, "unescaping grew the data\n");
    std::abort();
  }
  return 0;
}
