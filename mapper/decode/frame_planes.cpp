/*
 * Splits a packed four-byte-per-pixel frame into three separately allocated byte planes, and frees
 * them again. planes_from_bgra sizes the planes with pixelCount and allocates each plane with
 * nothrow new. If any allocation fails, it passes the record to planes_free, so the caller gets
 * either all three buffers or none.
 */
#include "decode/frame_planes.h"

#include <cstddef>
#include <limits>
#include <new>

namespace nsc {

namespace {

// Pixels of a width x height frame; 0 for an empty or negative size, and
// SIZE_MAX when the four-byte input could not even be addressed.
std::size_t pixelCount(std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0) return 0;
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  // The check divides instead of multiplying, so the test cannot overflow. It rejects any size
  // where 4 * w * h, the input's byte count, would not fit in size_t. For example, on a 32-bit
  // target w = h = 65536 fails, because 65536 > (2^32 - 1) / 4 / 65536 = 16383.
  if (w > std::numeric_limits<std::size_t>::max() / 4 / h) {
    return std::numeric_limits<std::size_t>::max();
  }
  return w * h;
}

}  // namespace

int planes_from_bgra(const std::uint8_t* bgra, std::int32_t width,
                     std::int32_t height, FramePlanes* out) {
  if (out == nullptr) return 0;
  out->width = width;
  out->height = height;
  // The pointers are nulled before any allocation, so an early return or a planes_free after a
  // failed allocation never touches stale values.
  out->r = out->g = out->b = nullptr;
  const std::size_t count = pixelCount(width, height);
  if (count == std::numeric_limits<std::size_t>::max()) return 0;
  // An empty frame still gets one byte per plane, so success always leaves three non-null buffers.
  const std::size_t bytes = count == 0 ? 1 : count;
  out->r = new (std::nothrow) std::uint8_t[bytes];
  out->g = new (std::nothrow) std::uint8_t[bytes];
  out->b = new (std::nothrow) std::uint8_t[bytes];
  if (out->r == nullptr || out->g == nullptr || out->b == nullptr) {
    planes_free(out);
    return 0;
  }
  if (count == 0) {
    out->r[0] = out->g[0] = out->b[0] = 0;
    return 1;
  }
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint8_t* pixel = bgra + 4 * k;
    out->b[k] = pixel[0];
    out->g[k] = pixel[1];
    out->r[k] = pixel[2];
  }
  return 1;
}

void planes_free(FramePlanes* planes) {
  if (planes == nullptr) return;
  delete[] planes->r;
  delete[] planes->g;
  delete[] planes->b;
  planes->r = planes->g = planes->b = nullptr;
}

}  // namespace nsc
