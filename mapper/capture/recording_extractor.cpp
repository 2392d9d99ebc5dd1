#include "capture/recording_extractor.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nscwin {

void downscaleNearest(const BgraFrame& source, int maxDimension,
                      BgraFrame* out) {
  const int longer = std::max(source.width, source.height);
  if (maxDimension < 1 || longer <= maxDimension) {
    *out = source;
    return;
  }
  const double s = static_cast<double>(maxDimension) / longer;
  BgraFrame scaled;
  scaled.width = std::max(1, static_cast<int>(source.width * s + 0.5));
  scaled.height = std::max(1, static_cast<int>(source.height * s + 0.5));
  scaled.stride = scaled.width * 4;
  scaled.timestamp = source.timestamp;
  scaled.pixels.resize(static_cast<std::size_t>(scaled.stride) *
                       static_cast<std::size_t>(scaled.height));
  // The source column of every output column is the same in every row.
  std::vector<std::size_t> columns(static_cast<std::size_t>(scaled.width));
  for (int x = 0; x < scaled.width; ++x) {
    columns[static_cast<std::size_t>(x)] =
        static_cast<std::size_t>(
            std::min(static_cast<int>(x / s), source.width - 1)) *
        4;
  }
  for (int y = 0; y < scaled.height; ++y) {
    const int sy = std::min(static_cast<int>(y / s), source.height - 1);
    const std::uint8_t* row =
        source.pixels.data() + static_cast<std::size_t>(sy) * source.stride;
    std::uint8_t* to =
        scaled.pixels.data() + static_cast<std::size_t>(y) * scaled.stride;
    for (std::size_t x = 0; x < columns.size(); ++x) {
      std::copy_n(row + columns[x], 4, to + 4 * x);
    }
  }
  *out = std::move(scaled);
}

}  // namespace nscwin
