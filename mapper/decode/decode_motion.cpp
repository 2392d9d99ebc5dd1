/*
 * Estimates how the picture drifts over a sequence of frames, per cell of a grid, by registering
 * small images against a reference frame. Each frame's colour planes are reduced to an image of
 * per-block brightest bytes. The reference flood frame anchors time and shift at zero. Other flood
 * frames, and the byte-wise maximum of each positive/negative pattern pair, are registered against
 * it by minimising sums of absolute differences, centred on attitude-derived priors where there
 * are any. decode_fit_drift turns these anchor shifts into a linear drift per cell,
 * decode_repair_outliers replaces frames whose mean shift jumps, and decode_relative_motion
 * expresses the result against the baseline frame.
 */
#include "decode/decode_motion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <utility>

namespace nsc {
namespace {

// Used as the best sum before any is measured and as a stop limit; a sum reaches it only past
// about 1.8e16 compared bytes at 255 each.
constexpr std::uint64_t kNoSum = std::uint64_t{1} << 62;
// Cells whose brightest byte in the moving image is below this are not searched and keep their
// predicted shift.
constexpr std::uint8_t kDarkCell = 16;
// The texture contrast in interquartile ranges of an image's bytes, and the
// bounds it is held to. Over a background with sensor noise of standard
// deviation s, a block-max registration image's bytes have an interquartile
// range of about 0.62 s, and a cell of a few thousand of them peaks about
// 4 to 5.5 ranges above its median; a lit pixel stands out by far more.
constexpr double kTextureRanges = 8.0;
// decode_texture_contrast multiplies the range by kTextureRanges and then clamps: a range of 0
// gives 8, a range of 3 gives 24 and a range of 6 gives 48, which is held to 40.
constexpr double kTextureFloor = 8.0;
constexpr double kTextureCap = 40.0;
// Rows shorter than this cannot overflow a 32-bit sum of byte differences.
constexpr std::int64_t kShortRow = std::int64_t{1} << 24;
constexpr double kPi = 3.141592653589793;

// Row-major byte offset; the caller keeps x and y inside the image, and the product is taken in 64
// bits before the cast.
std::size_t index(std::int64_t x, std::int64_t y, std::int32_t width) {
  return static_cast<std::size_t>(y * width + x);
}

// Half-open range [lo, hi) of the cell band `i` of `n` over `size`.
struct Band {
  std::int64_t lo = 0;
  std::int64_t hi = 0;
};

// Bands of consecutive i tile 0..size without gaps, and their widths differ by at most one: i = 1,
// n = 3, size = 10 gives [3, 6).
Band band(std::int32_t i, std::int32_t n, std::int32_t size) {
  return {std::int64_t{i} * size / n, (std::int64_t{i} + 1) * size / n};
}

// Shifts first to last, both included; empty when first > last.
struct ShiftSpan {
  std::int64_t first = 0;
  std::int64_t last = 0;
};

// The shifts within centre - radius .. centre + radius under which some
// position of band b stays inside 0..size - 1.
ShiftSpan shiftSpan(const Band& b, std::int64_t centre, std::int64_t radius,
                    std::int32_t size) {
  // A position x stays inside for shift d when 0 <= x + d <= size - 1, so the extreme positions hi
  // - 1 and lo set the outer shifts. Band [10, 20), centre 3, radius 5, size 100 gives -2..8; band
  // [0, 10), centre -15, radius 5, size 20 gives -9..-10, which is empty.
  return {std::max(centre - radius, 1 - b.hi),
          std::min(centre + radius, std::int64_t{size} - 1 - b.lo)};
}

// The part of band b that stays inside 0..size - 1 under every shift from
// lo to hi, so that all of them compare the same positions; b itself when
// no part does, and each shift then compares what overlaps. A sum over
// whatever overlaps is smaller the less overlaps, so a cell at the border
// would favour the shift that moves the most of its background out of the
// picture.
Band commonBand(const Band& b, std::int64_t lo, std::int64_t hi,
                std::int32_t size) {
  // Band [0, 10) under shifts -3..2 with size 100 keeps [3, 10), since x - 3 must stay at or above
  // 0.
  const Band held{std::max(b.lo, -lo), std::min(b.hi, std::int64_t{size} - hi)};
  return held.lo < held.hi ? held : b;
}

// rnd(v) held to -limit..limit; not a number counts as 0. Beyond the image
// every shift compares nothing, so holding a far shift there loses nothing
// and keeps the integer arithmetic in range.
std::int64_t roundHeld(double v, std::int64_t limit) {
  if (std::isnan(v)) return 0;
  const double held = std::clamp(std::round(v), static_cast<double>(-limit),
                                 static_cast<double>(limit));
  return static_cast<std::int64_t>(held);
}

// One step brings -3 pi..3 pi into -pi..pi: 3.5 becomes 3.5 - 6.283 = -2.783.
double wrapAngle(double v) {
  if (v > kPi) {
    v -= 2.0 * kPi;
  } else if (v < -kPi) {
    v += 2.0 * kPi;
  }
  // Differences of wrapped angles need one step; anything else is folded.
  if (v > kPi || v < -kPi) v = std::remainder(v, 2.0 * kPi);
  return v;
}

// Sums |reference(x, y) - moving(x + dx, y + dy)| over the positions of the bands whose shifted
// position lies inside the image. Once a row brings the sum to limit or past it, the sum returns
// early and is then only a lower bound; callers accept a sum only when it is below their limit, so
// a cut-off sum never wins.
std::uint64_t sadClipped(const std::uint8_t* reference,
                         const std::uint8_t* moving, std::int32_t width,
                         std::int32_t height, const Band& cols,
                         const Band& rows, std::int64_t dx, std::int64_t dy,
                         std::uint64_t limit) {
  // Clipping to -dx and width - dx keeps x + dx inside 0..width - 1; the rows are clipped the same
  // way for dy.
  const std::int64_t xs = std::max({cols.lo, std::int64_t{0}, -dx});
  const std::int64_t xe =
      std::min({cols.hi, std::int64_t{width}, std::int64_t{width} - dx});
  const std::int64_t ys = std::max({rows.lo, std::int64_t{0}, -dy});
  const std::int64_t ye =
      std::min({rows.hi, std::int64_t{height}, std::int64_t{height} - dy});
  // No overlapping columns: nothing is compared and the sum is 0.
  if (xs >= xe) return 0;
  std::uint64_t sum = 0;
  for (std::int64_t y = ys; y < ye; ++y) {
    const std::uint8_t* ref = reference + index(0, y, width);
    const std::uint8_t* mov = moving + index(0, y + dy, width);
    if (xe - xs < kShortRow) {
      // A 32-bit row sum of absolute differences over non-aliasing rows:
      // the compiler recognises the pattern as a sum of absolute
      // differences and uses the instruction made for it (psadbw on x86),
      // which sums 16 bytes at a time without widening them first.
      const std::uint8_t* __restrict a = ref + xs;
      const std::uint8_t* __restrict b = mov + xs + dx;
      const auto n = static_cast<std::size_t>(xe - xs);
      std::uint32_t row = 0;
      for (std::size_t i = 0; i < n; ++i) {
        row += static_cast<std::uint32_t>(std::abs(int{a[i]} - int{b[i]}));
      }
      sum += row;
    } else {
      for (std::int64_t x = xs; x < xe; ++x) {
        sum += static_cast<std::uint64_t>(std::abs(ref[x] - mov[x + dx]));
      }
    }
    // Checked per row, so a sum can overshoot the limit by up to one row's worth.
    if (sum >= limit) return sum;
  }
  return sum;
}

// The largest byte over the bands; 0 when either band is empty.
std::uint8_t brightest(const std::uint8_t* image, std::int32_t width,
                       const Band& cols, const Band& rows) {
  std::uint8_t best = 0;
  for (std::int64_t y = rows.lo; y < rows.hi; ++y) {
    for (std::int64_t x = cols.lo; x < cols.hi; ++x) {
      best = std::max(best, image[index(x, y, width)]);
    }
  }
  return best;
}

// How many bytes of each value a region holds, and how many in all.
struct Histogram {
  std::array<std::uint64_t, 256> count{};
  std::uint64_t total = 0;
};

// total is the band area rather than the sum of the counts, and it is held to 0 for an inverted
// band; the bands must lie inside the image.
Histogram histogramOf(const std::uint8_t* image, std::int32_t width,
                      const Band& cols, const Band& rows) {
  Histogram h;
  for (std::int64_t y = rows.lo; y < rows.hi; ++y) {
    const std::uint8_t* row = image + index(0, y, width);
    for (std::int64_t x = cols.lo; x < cols.hi; ++x) ++h.count[row[x]];
  }
  h.total = static_cast<std::uint64_t>(
      std::max<std::int64_t>((rows.hi - rows.lo) * (cols.hi - cols.lo), 0));
  return h;
}

// The level below which share q (0..1) of the bytes lie, each byte v read
// as spread evenly over v - 0.5 to v + 0.5. Needs a non-empty histogram.
double quantile(const Histogram& h, double q) {
  const double target = q * static_cast<double>(h.total);
  double below = 0.0;
  for (std::size_t v = 0; v < h.count.size(); ++v) {
    const auto c = static_cast<double>(h.count[v]);
    if (c > 0.0 && below + c >= target) {
      // Bytes 10, 10, 10, 10, 11, 11, 11, 11 with q = 0.25 give a target of 2, reached inside
      // value 10: 10 - 0.5 + 2 / 4 = 10.0; q = 0.75 gives 11.0, so the range is 1.
      return static_cast<double>(v) - 0.5 + (target - below) / c;
    }
    below += c;
  }
  // Reached when no count is positive, as for an empty histogram.
  return 255.5;
}

// How far the brightest byte of a region stands above its median (the
// lower one of an even count); 0 for an empty region.
std::int32_t contrastOf(const std::uint8_t* image, std::int32_t width,
                        const Band& cols, const Band& rows) {
  const Histogram h = histogramOf(image, width, cols, rows);
  if (h.total == 0) return 0;
  std::int32_t median = -1;
  std::int32_t top = 0;
  std::uint64_t below = 0;
  for (std::int32_t v = 0; v < 256; ++v) {
    if (h.count[static_cast<std::size_t>(v)] == 0) continue;
    below += h.count[static_cast<std::size_t>(v)];
    // The median is the first value at which the running count reaches half: bytes 2, 4, 6, 8
    // reach 2 of 4 at value 4, the lower middle one, and with top 8 the contrast is 4.
    if (median < 0 && 2 * below >= h.total) median = v;
    top = v;
  }
  return top - median;
}

// Whether a region shows texture in both images, each judged by its own
// texture contrast.
bool texturedIn(const std::uint8_t* reference, const std::uint8_t* moving,
                std::int32_t width, const Band& cols, const Band& rows,
                double referenceContrast, double movingContrast) {
  return contrastOf(reference, width, cols, rows) >= referenceContrast &&
         contrastOf(moving, width, cols, rows) >= movingContrast;
}

}  // namespace

// Each output byte is the largest of the r, g and b bytes over its block of the frame, and the
// output has rows lines of cols bytes. Block edges fall at floor(i * width / cols) with at least
// one pixel per block: width 10 and cols 4 give blocks [0, 2), [2, 5), [5, 7), [7, 10). When cols
// exceeds width, neighbouring blocks can cover the same pixel. Bad sizes or null planes leave out
// unwritten.
void decode_downsample_max(const FramePlanes& frame, std::int32_t cols,
                           std::int32_t rows, std::uint8_t* out) {
  const std::int32_t width = frame.width;
  const std::int32_t height = frame.height;
  if (cols < 1 || rows < 1 || width < 1 || height < 1 || !frame.r || !frame.g ||
      !frame.b || !out) {
    return;
  }
  const double fx = static_cast<double>(width) / cols;
  const double fy = static_cast<double>(height) / rows;
  const auto blockStart = [fx](std::int32_t i) {
    return static_cast<std::int64_t>(i * fx);
  };
  const auto blockEnd = [&](std::int32_t i) {
    return std::max(
        blockStart(i) + 1,
        std::min(static_cast<std::int64_t>((i + 1) * fx), std::int64_t{width}));
  };
  // Per block row, the brightest byte of each column over the block's rows
  // first (whole rows of bytes, which compile to vector code), then of each
  // block over its columns; the columns go through a fixed buffer, a group
  // of whole blocks at a time.
  constexpr std::int64_t kBuffer = 4096;
  std::array<std::uint8_t, kBuffer> column;
  for (std::int32_t j = 0; j < rows; ++j) {
    const auto y0 = static_cast<std::int64_t>(j * fy);
    // Held to the frame in case the block bounds round past its edge.
    const std::int64_t y1 = std::min(
        std::max(y0 + 1, std::min(static_cast<std::int64_t>((j + 1) * fy),
                                  std::int64_t{height})),
        std::int64_t{height});
    for (std::int32_t first = 0; first < cols;) {
      const std::int64_t xa = blockStart(first);
      std::int32_t last = first;
      while (last + 1 < cols && blockEnd(last + 1) - xa <= kBuffer) ++last;
      const std::int64_t xb = std::min(blockEnd(last), std::int64_t{width});
      if (xb - xa > kBuffer) {
        // A block wider than the buffer: read it directly.
        std::uint8_t best = 0;
        for (std::int64_t y = y0; y < y1; ++y) {
          for (std::int64_t x = xa; x < xb; ++x) {
            const std::size_t at = index(x, y, width);
            best = std::max({best, frame.r[at], frame.g[at], frame.b[at]});
          }
        }
        out[index(first, j, cols)] = best;
        first = last + 1;
        continue;
      }
      const auto n =
          static_cast<std::size_t>(std::max<std::int64_t>(xb - xa, 0));
      // Zero is the identity for a maximum of bytes, so the buffer starts from it for each block
      // row.
      std::fill_n(column.begin(), n, std::uint8_t{0});
      for (std::int64_t y = y0; y < y1; ++y) {
        const std::size_t at = index(xa, y, width);
        const std::uint8_t* __restrict r = frame.r + at;
        const std::uint8_t* __restrict g = frame.g + at;
        const std::uint8_t* __restrict b = frame.b + at;
        std::uint8_t* __restrict line = column.data();
        for (std::size_t x = 0; x < n; ++x) {
          const std::uint8_t rg = r[x] > g[x] ? r[x] : g[x];
          const std::uint8_t rgb = rg > b[x] ? rg : b[x];
          line[x] = line[x] > rgb ? line[x] : rgb;
        }
      }
      // Block starts never decrease, so every block of the group begins at or after xa and x - xa
      // indexes into the buffer.
      for (std::int32_t i = first; i <= last; ++i) {
        std::uint8_t best = 0;
        const std::int64_t x1 = std::min(blockEnd(i), std::int64_t{width});
        for (std::int64_t x = blockStart(i); x < x1; ++x) {
          best = std::max(best, column[static_cast<std::size_t>(x - xa)]);
        }
        out[index(i, j, cols)] = best;
      }
      first = last + 1;
    }
  }
}

// Byte-wise maximum of two images of n bytes, so a pixel lit in either frame of a pattern pair is
// lit in out.
void decode_max_bytes(const std::uint8_t* a, const std::uint8_t* b,
                      std::size_t n, std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::max(a[i], b[i]);
}

// Public form of sadClipped over the half-open column range x0..x1 and row range y0..y1; an empty
// image compares nothing.
std::uint64_t decode_sad(const std::uint8_t* reference,
                         const std::uint8_t* moving, std::int32_t width,
                         std::int32_t height, std::int32_t x0, std::int32_t x1,
                         std::int32_t y0, std::int32_t y1, std::int32_t dx,
                         std::int32_t dy, std::uint64_t limit) {
  if (width < 1 || height < 1) return 0;
  return sadClipped(reference, moving, width, height, {x0, x1}, {y0, y1}, dx,
                    dy, limit);
}

// Eight times the interquartile range of the whole image's bytes, held to 8..40; an image with no
// bytes or no data gets the floor.
double decode_texture_contrast(const std::uint8_t* image, std::int32_t width,
                               std::int32_t height) {
  if (!image || width < 1 || height < 1) return kTextureFloor;
  const Histogram h = histogramOf(image, width, {0, width}, {0, height});
  const double range = quantile(h, 0.75) - quantile(h, 0.25);
  return std::clamp(kTextureRanges * range, kTextureFloor, kTextureCap);
}

// Tries every shift within radius on each axis, over the whole image, and keeps the lowest sum.
// Rows of shifts go from -sy upward, and within a row dx goes from -sx upward; a tie keeps the
// earlier shift because only a strictly lower sum replaces it. Bad sizes or a negative radius
// return the default-constructed shift.
RegistrationShift decode_register_global(const std::uint8_t* reference,
                                         const std::uint8_t* moving,
                                         std::int32_t width,
                                         std::int32_t height,
                                         std::int32_t radius) {
  RegistrationShift best;
  if (radius < 0 || width < 1 || height < 1) return best;
  // Shifts of a full image width or height or more overlap nothing.
  const std::int64_t sx = std::min<std::int64_t>(radius, width - 1);
  const std::int64_t sy = std::min<std::int64_t>(radius, height - 1);
  const Band all_cols{0, width};
  const Band all_rows{0, height};
  std::uint64_t bestSum = kNoSum;
  for (std::int64_t dy = -sy; dy <= sy; ++dy) {
    for (std::int64_t dx = -sx; dx <= sx; ++dx) {
      // Sums that reach the best so far cannot replace it, so they may stop
      // there.
      const std::uint64_t sum = sadClipped(reference, moving, width, height,
                                           all_cols, all_rows, dx, dy, bestSum);
      if (sum < bestSum) {
        bestSum = sum;
        best = {static_cast<std::int32_t>(dx), static_cast<std::int32_t>(dy)};
      }
    }
  }
  return best;
}

// Fills out with a dx, dy pair per cell in row-major order and, when textured is given, one byte
// per cell. The global shift, or a prior's translation plus rotation about the image centre,
// predicts each cell's shift. Dark or untextured cells keep that prediction. The others are scored
// at the global shift first and then at every shift within radius of the prediction. A negative
// radius gives an empty span, so only the global shift is scored.
void decode_register_grid(const std::uint8_t* reference,
                          const std::uint8_t* moving, std::int32_t width,
                          std::int32_t height, std::int32_t radius,
                          std::int32_t cols, std::int32_t rows,
                          const MotionPrior* prior, std::int32_t* out,
                          std::uint8_t* textured) {
  const std::int32_t c_count = std::max(cols, 1);
  const std::int32_t r_count = std::max(rows, 1);
  const RegistrationShift global =
      decode_register_global(reference, moving, width, height, radius);
  const double referenceContrast =
      decode_texture_contrast(reference, width, height);
  const double movingContrast = decode_texture_contrast(moving, width, height);
  const std::int64_t s = radius;  // negative: no search beyond the global
  for (std::int32_t r = 0; r < r_count; ++r) {
    const Band ys = band(r, r_count, std::max(height, 0));
    for (std::int32_t c = 0; c < c_count; ++c) {
      const Band xs = band(c, c_count, std::max(width, 0));
      std::int64_t bx = global.dx;
      std::int64_t by = global.dy;
      if (prior) {
        // The cell centre relative to the image centre; with theta 0.01, a cell 50 pixels right of
        // centre on the middle row gets by = py + 0.5 before rounding.
        const double cy = (ys.lo + ys.hi) * 0.5 - height * 0.5;
        const double cx = (xs.lo + xs.hi) * 0.5 - width * 0.5;
        bx = roundHeld(prior->px - cy * prior->theta, std::int64_t{width});
        by = roundHeld(cx * prior->theta + prior->py, std::int64_t{height});
      }
      // Multiplying in size_t keeps large grids from overflowing 32-bit arithmetic.
      std::int32_t* cell = out + 2 * (std::size_t{1} * r * c_count + c);
      std::int64_t best_x = bx;
      std::int64_t best_y = by;
      const bool search = ys.lo < ys.hi && xs.lo < xs.hi &&
                          brightest(moving, width, xs, ys) >= kDarkCell &&
                          texturedIn(reference, moving, width, xs, ys,
                                     referenceContrast, movingContrast);
      if (textured) {
        textured[std::size_t{1} * r * c_count + c] = search ? 1 : 0;
      }
      if (search) {
        best_x = global.dx;
        best_y = global.dy;
        const ShiftSpan dys = shiftSpan(ys, by, s, height);
        const ShiftSpan dxs = shiftSpan(xs, bx, s, width);
        // The common bands cover the whole span and the global shift, so the first sum and every
        // sum of the scan compare the same positions.
        const Band cx = commonBand(xs, std::min(dxs.first, best_x),
                                   std::max(dxs.last, best_x), width);
        const Band cy = commonBand(ys, std::min(dys.first, best_y),
                                   std::max(dys.last, best_y), height);
        std::uint64_t best = sadClipped(reference, moving, width, height, cx,
                                        cy, global.dx, global.dy, kNoSum);
        for (std::int64_t dy = dys.first; dy <= dys.last; ++dy) {
          for (std::int64_t dx = dxs.first; dx <= dxs.last; ++dx) {
            const std::uint64_t sum = sadClipped(reference, moving, width,
                                                 height, cx, cy, dx, dy, best);
            if (sum < best) {
              best = sum;
              best_x = dx;
              best_y = dy;
            }
          }
        }
      }
      cell[0] = static_cast<std::int32_t>(best_x);
      cell[1] = static_cast<std::int32_t>(best_y);
    }
  }
}

// Registers one image against the reference and writes per-cell shifts multiplied by kX and kY. A
// single cell uses the global search directly, with no prior and a textured flag for the whole
// image. More cells go through decode_register_grid.
void registerAnchor(const std::uint8_t* reference, const std::uint8_t* image,
                    std::int32_t width, std::int32_t height,
                    std::int32_t radius, std::int32_t cols, std::int32_t rows,
                    const MotionPrior* prior, double kX, double kY, double* out,
                    std::uint8_t* textured) {
  const std::size_t cells =
      static_cast<std::size_t>(std::max(cols, 1)) * std::max(rows, 1);
  if (cells == 1) {
    const RegistrationShift shift =
        decode_register_global(reference, image, width, height, radius);
    out[0] = shift.dx * kX;
    out[1] = shift.dy * kY;
    if (textured) {
      const bool any =
          width > 0 && height > 0 &&
          texturedIn(reference, image, width, {0, width}, {0, height},
                     decode_texture_contrast(reference, width, height),
                     decode_texture_contrast(image, width, height));
      textured[0] = any ? 1 : 0;
    }
    return;
  }
  std::vector<std::int32_t> shifts(2 * cells);
  decode_register_grid(reference, image, width, height, radius, cols, rows,
                       prior, shifts.data(), textured);
  for (std::size_t k = 0; k < cells; ++k) {
    out[2 * k] = shifts[2 * k] * kX;
    out[2 * k + 1] = shifts[2 * k + 1] * kY;
  }
}

// Pulls m toward p by how large v is against s squared: v = 0 keeps m, and v = s * s gives the
// midpoint. A negative v counts as 0, and an s that is zero, negative or not a number returns m.
double decode_blend(double m, double p, double v, double s) {
  if (!(s > 0.0)) return m;
  const double s2 = s * s;
  return p + s2 / (std::max(v, 0.0) + s2) * (m - p);
}

// Fits per cell a drift through the origin, shift = tau * v with tau the time since the first
// anchor, by least squares: v = sum(tau * shift) / sum(tau * tau). Anchors at tau 2 and 4 with
// shifts 4 and 6 give 32 / 20 = 1.6. Anchors with an empty textured list count every cell as
// measured. model receives frameCount blocks of cells pairs. Anchors that all share one time leave
// every drift, and so the model, at zero.
void decode_fit_drift(const MotionAnchor* anchors, std::int32_t anchorCount,
                      std::int32_t cells, const double* frameTimes,
                      std::int32_t frameCount, double driftPrior,
                      double* model) {
  if (cells < 1 || frameCount < 1) return;
  const auto n = static_cast<std::size_t>(cells);
  std::vector<double> vx(n, 0.0);
  std::vector<double> vy(n, 0.0);
  const double t0 = anchorCount > 0 ? anchors[0].time : 0.0;
  const auto measured = [](const MotionAnchor& a, std::size_t k) {
    return a.textured.empty() || a.textured[k] != 0;
  };
  double tt = 0.0;
  for (std::int32_t a = 0; a < anchorCount; ++a) {
    const double tau = anchors[a].time - t0;
    tt += tau * tau;
  }
  // A single anchor, or anchors that all share the first one's time, carry no slope, and the drift
  // stays zero.
  if (anchorCount > 0 && tt > 1e-9) {
    // Per cell, the sums over its measured anchors; globally, those of the
    // per-anchor means over the measured cells.
    std::vector<double> ctt(n, 0.0);
    double gx = 0.0;
    double gy = 0.0;
    double gtt = 0.0;
    for (std::int32_t a = 0; a < anchorCount; ++a) {
      const MotionAnchor& anchor = anchors[a];
      const double tau = anchor.time - t0;
      double mx = 0.0;
      double my = 0.0;
      std::size_t used = 0;
      for (std::size_t k = 0; k < n; ++k) {
        if (!measured(anchor, k)) continue;
        vx[k] += tau * anchor.shift[2 * k];
        vy[k] += tau * anchor.shift[2 * k + 1];
        ctt[k] += tau * tau;
        mx += anchor.shift[2 * k];
        my += anchor.shift[2 * k + 1];
        ++used;
      }
      if (used == 0) continue;
      // Each anchor adds the mean shift of its measured cells, so the global slope weights anchors
      // equally, however many of their cells were measured.
      gx += tau * (mx / static_cast<double>(used));
      gy += tau * (my / static_cast<double>(used));
      gtt += tau * tau;
    }
    if (gtt > 1e-9) {
      gx /= gtt;
      gy /= gtt;
    } else {
      gx = 0.0;
      gy = 0.0;
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (!(ctt[k] > 1e-9)) {
        // Nothing measured in this cell: the picture moves as a whole.
        vx[k] = gx;
        vy[k] = gy;
        continue;
      }
      vx[k] /= ctt[k];
      vy[k] /= ctt[k];
      // One cell has no global to lean on, and a drift prior that is not positive leaves the
      // cell's own slope.
      if (!(driftPrior > 0.0) || cells < 2) continue;
      double variance = 0.0;
      std::int32_t count = 0;
      for (std::int32_t a = 0; a < anchorCount; ++a) {
        const MotionAnchor& anchor = anchors[a];
        if (!measured(anchor, k)) continue;
        const double tau = anchor.time - t0;
        const double ex = tau * vx[k] - anchor.shift[2 * k];
        const double ey = tau * vy[k] - anchor.shift[2 * k + 1];
        variance += ex * ex + ey * ey;
        ++count;
      }
      // count is at least one here, since ctt[k] > 0 needs a measured anchor with tau other than
      // zero.
      variance /= count;
      vx[k] = decode_blend(vx[k], gx, variance, driftPrior);
      vy[k] = decode_blend(vy[k], gy, variance, driftPrior);
    }
  }
  for (std::int32_t i = 0; i < frameCount; ++i) {
    const double tau = frameTimes[i] - t0;
    double* frame = model + 2 * n * static_cast<std::size_t>(i);
    for (std::size_t k = 0; k < n; ++k) {
      // Keep exact zeros for a still picture, also at non-finite times.
      frame[2 * k] = vx[k] == 0.0 ? 0.0 : tau * vx[k];
      frame[2 * k + 1] = vy[k] == 0.0 ? 0.0 : tau * vy[k];
    }
  }
}

namespace {

// Mean of the x and of the y members over cells pairs; cells must be at least one.
void cellMean(const double* frame, std::size_t cells, double* mx, double* my) {
  double sx = 0.0;
  double sy = 0.0;
  for (std::size_t k = 0; k < cells; ++k) {
    sx += frame[2 * k];
    sy += frame[2 * k + 1];
  }
  *mx = sx / static_cast<double>(cells);
  *my = sy / static_cast<double>(cells);
}

}  // namespace

// Flags frame i when its mean shift over the cells moves by more than outlierJump on either axis
// from frame i - 1's, and never flags frame 0. The comparison always uses the unrepaired model, so
// a lone spike flags both itself and the frame after it. Means 0, 0, 10, 0 with outlierJump 3 flag
// frames 2 and 3. Each flagged frame is replaced by the average of the nearest unflagged frames on
// each side. With an unflagged frame on one side only, it takes that frame's value. With none, it
// becomes zero. In the example, both flagged frames copy frame 1.
std::int32_t decode_repair_outliers(const double* model,
                                    std::int32_t frameCount, std::int32_t cells,
                                    double outlierJump, std::uint8_t* outlier,
                                    double* repaired) {
  if (frameCount < 1 || cells < 1) return 0;
  const auto n = static_cast<std::size_t>(cells);
  const auto frames = static_cast<std::size_t>(frameCount);
  std::int32_t count = 0;
  outlier[0] = 0;
  double px = 0.0;
  double py = 0.0;
  cellMean(model, n, &px, &py);
  for (std::size_t i = 1; i < frames; ++i) {
    double mx = 0.0;
    double my = 0.0;
    cellMean(model + 2 * n * i, n, &mx, &my);
    const bool jump =
        std::abs(mx - px) > outlierJump || std::abs(my - py) > outlierJump;
    outlier[i] = jump ? 1 : 0;
    count += jump ? 1 : 0;
    px = mx;
    py = my;
  }
  std::copy(model, model + 2 * n * frames, repaired);
  for (std::size_t i = 0; i < frames; ++i) {
    if (!outlier[i]) continue;
    std::size_t before = frames;
    // Counts down from i - 1 to 0 without the unsigned index wrapping below zero.
    for (std::size_t j = i; j-- > 0;) {
      if (!outlier[j]) {
        before = j;
        break;
      }
    }
    std::size_t after = frames;
    for (std::size_t j = i + 1; j < frames; ++j) {
      if (!outlier[j]) {
        after = j;
        break;
      }
    }
    for (std::size_t e = 0; e < 2 * n; ++e) {
      double v = 0.0;
      if (before < frames && after < frames) {
        v = (model[2 * n * before + e] + model[2 * n * after + e]) * 0.5;
      } else if (before < frames) {
        v = model[2 * n * before + e];
      } else if (after < frames) {
        v = model[2 * n * after + e];
      }
      repaired[2 * n * i + e] = v;
    }
  }
  return count;
}

// Writes each cell's shift relative to the baseline frame, divided by sX and sY, into rel.
// translations gets the mean unscaled difference per frame. The baseline's own row is exactly
// zero. Returns the largest distance of any cell from its frame's mean in rel's units, and 0 for a
// single cell. With kX = 2 * 1.5, a shift of 3 registration pixels is 9 in the model, 6 in rel and
// 9 in translations. baseline must be a valid frame index.
double decode_relative_motion(const double* model, std::int32_t frameCount,
                              std::int32_t cells, std::int32_t baseline,
                              double sX, double sY, double* rel,
                              double* translations) {
  if (frameCount < 1 || cells < 1) return 0.0;
  const auto n = static_cast<std::size_t>(cells);
  const double* base = model + 2 * n * static_cast<std::size_t>(baseline);
  double residual = 0.0;
  for (std::int32_t i = 0; i < frameCount; ++i) {
    const std::size_t at = 2 * n * static_cast<std::size_t>(i);
    double tx = 0.0;
    double ty = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const double ex = i == baseline ? 0.0 : model[at + 2 * k] - base[2 * k];
      const double ey =
          i == baseline ? 0.0 : model[at + 2 * k + 1] - base[2 * k + 1];
      rel[at + 2 * k] = i == baseline ? 0.0 : ex / sX;
      rel[at + 2 * k + 1] = i == baseline ? 0.0 : ey / sY;
      tx += ex;
      ty += ey;
    }
    if (translations) {
      translations[2 * i] = tx / cells;
      translations[2 * i + 1] = ty / cells;
    }
    if (cells < 2) continue;
    double mx = 0.0;
    double my = 0.0;
    cellMean(rel + at, n, &mx, &my);
    for (std::size_t k = 0; k < n; ++k) {
      residual = std::max(
          residual, std::hypot(rel[at + 2 * k] - mx, rel[at + 2 * k + 1] - my));
    }
  }
  return residual;
}

// Clears hasPrior and gives each frame whose three attitude values are all numbers a prior
// relative to referenceFrame. Differences of members 1 and 0 are wrapped and scaled by scaleX / kX
// and scaleY / kY into shifts in the registration images' pixels. Member 2 becomes the rotation
// theta. Returns how many frames got a prior, and 0 when there are no attitudes, the scales are
// not positive or the reference frame is missing or unusable.
std::int32_t decode_attitude_priors(const double* attitudes,
                                    std::int32_t frameCount,
                                    std::int32_t referenceFrame, double scaleX,
                                    double scaleY, double kX, double kY,
                                    MotionPrior* priors,
                                    std::uint8_t* hasPrior) {
  if (frameCount < 1) return 0;
  std::fill(hasPrior, hasPrior + frameCount, std::uint8_t{0});
  const auto usable = [attitudes](std::int32_t f) {
    const double* a = attitudes + 3 * static_cast<std::size_t>(f);
    return !std::isnan(a[0]) && !std::isnan(a[1]) && !std::isnan(a[2]);
  };
  if (!attitudes || !(scaleX > 0.0) || !(scaleY > 0.0) || referenceFrame < 0 ||
      referenceFrame >= frameCount || !usable(referenceFrame)) {
    return 0;
  }
  const double* ref = attitudes + 3 * static_cast<std::size_t>(referenceFrame);
  std::int32_t count = 0;
  for (std::int32_t f = 0; f < frameCount; ++f) {
    if (!usable(f)) continue;
    const double* a = attitudes + 3 * static_cast<std::size_t>(f);
    priors[f] = {wrapAngle(a[1] - ref[1]) * scaleX / kX,
                 wrapAngle(a[0] - ref[0]) * scaleY / kY,
                 wrapAngle(a[2] - ref[2])};
    hasPrior[f] = 1;
    ++count;
  }
  return count;
}

namespace {

// A reference size of 1920 over 960 pixels gives 2; a zero, negative or non-finite ratio falls
// back to 1.
double scaleOf(double reference, std::int32_t size) {
  const double s = reference / size;
  return std::isfinite(s) && s > 0.0 ? s : 1.0;
}

// Each frame is reduced to the reference's downsampled size, whatever its own size, and anchors
// are collected in order. The reference comes first at zero shift, followed by flood frames 1 and
// 2 when present and distinct from it. Each pattern pair comes last, at the mean of its two frame
// times. With motion disabled the model stays all zero and still passes through outlier repair and
// the baseline step. When the largest cell residual stays below globalMotionBelow, the grid
// collapses to one cell holding each frame's mean.
void estimate(const FramePlanes* frames, std::int32_t frameCount,
              const double* frameTimes, const PatternSchedule& schedule,
              const MotionSettings& settings, std::int32_t reference,
              MotionEstimate* out) {
  const auto frameN = static_cast<std::size_t>(frameCount);
  const std::int32_t width = frames[reference].width;
  const std::int32_t height = frames[reference].height;
  const std::int32_t cols = std::max(settings.motionGridCols, 1);
  const std::int32_t rows = std::max(settings.motionGridRows, 1);
  const std::int32_t cells = cols * rows;
  const auto cellN = static_cast<std::size_t>(cells);
  const double sX = scaleOf(settings.referenceWidth, width);
  const double sY = scaleOf(settings.referenceHeight, height);
  const std::int32_t d = std::max(settings.downsample, 1);
  // kX and kY turn a shift in registration pixels into reference units: downsample 2 and scale 1.5
  // give 3.
  const double kX = d * sX;
  const double kY = d * sY;

  std::vector<double> model(2 * cellN * frameN, 0.0);
  if (settings.disableMotion == 0) {
    const std::int32_t dsW = std::max(width / d, 1);
    const std::int32_t dsH = std::max(height / d, 1);
    const std::size_t pixels = static_cast<std::size_t>(dsW) * dsH;
    std::vector<std::uint8_t> images(pixels * frameN, 0);
    for (std::size_t f = 0; f < frameN; ++f) {
      decode_downsample_max(frames[f], dsW, dsH, images.data() + pixels * f);
    }
    std::vector<MotionPrior> priors(frameN);
    std::vector<std::uint8_t> hasPrior(frameN, 0);
    decode_attitude_priors(settings.frameAttitudes, frameCount, reference,
                           settings.attitudeScaleX, settings.attitudeScaleY, kX,
                           kY, priors.data(), hasPrior.data());
    const auto present = [frameCount](std::int32_t f) {
      return f >= 0 && f < frameCount;
    };
    const auto priorOf = [&](std::int32_t f) -> const MotionPrior* {
      return hasPrior[f] ? &priors[f] : nullptr;
    };
    const std::uint8_t* refImage = images.data() + pixels * reference;
    const auto addAnchor = [&](double time, const std::uint8_t* image,
                               const MotionPrior* prior) {
      // The anchor's vectors are sized before registerAnchor writes through their data pointers.
      MotionAnchor anchor{time, std::vector<double>(2 * cellN),
                          std::vector<std::uint8_t>(cellN, 0)};
      registerAnchor(refImage, image, dsW, dsH, settings.registrationSearch,
                     cols, rows, prior, kX, kY, anchor.shift.data(),
                     anchor.textured.data());
      return anchor;
    };
    std::vector<MotionAnchor> anchors;
    // An empty textured list makes decode_fit_drift count every cell of this anchor as measured,
    // at zero shift and zero tau.
    anchors.push_back(
        {frameTimes[reference], std::vector<double>(2 * cellN), {}});
    for (std::int32_t f : {settings.floodFrame[1], settings.floodFrame[2]}) {
      if (!present(f) || f == reference) continue;
      anchors.push_back(
          addAnchor(frameTimes[f], images.data() + pixels * f, priorOf(f)));
    }
    std::vector<std::uint8_t> pairImage(pixels);
    const std::int32_t bits = std::max(schedule.bitCount, 0);
    const std::int32_t passes = std::max(schedule.passCount, 0);
    // Pairs are read bit-major from the schedule, at b * passes + p, and only when both index
    // arrays are given; pairs naming a missing frame are skipped.
    for (std::int32_t b = 0; b < bits && schedule.positive && schedule.negative;
         ++b) {
      for (std::int32_t p = 0; p < passes; ++p) {
        const std::size_t at = static_cast<std::size_t>(b) * passes + p;
        const std::int32_t fp = schedule.positive[at];
        const std::int32_t fn = schedule.negative[at];
        if (!present(fp) || !present(fn)) continue;
        decode_max_bytes(images.data() + pixels * fp,
                         images.data() + pixels * fn, pixels, pairImage.data());
        // mean is read only when both frames have a prior.
        MotionPrior mean;
        const bool both = hasPrior[fp] && hasPrior[fn];
        if (both) {
          mean = {(priors[fp].px + priors[fn].px) * 0.5,
                  (priors[fp].py + priors[fn].py) * 0.5,
                  (priors[fp].theta + priors[fn].theta) * 0.5};
        }
        anchors.push_back(addAnchor((frameTimes[fp] + frameTimes[fn]) * 0.5,
                                    pairImage.data(), both ? &mean : nullptr));
      }
    }
    decode_fit_drift(anchors.data(), static_cast<std::int32_t>(anchors.size()),
                     cells, frameTimes, frameCount, settings.driftPrior,
                     model.data());
  }

  std::vector<double> repaired(model.size());
  out->outlier.assign(frameN, 0);
  decode_repair_outliers(model.data(), frameCount, cells, settings.outlierJump,
                         out->outlier.data(), repaired.data());
  out->outlierFrames.clear();
  for (std::int32_t f = 0; f < frameCount; ++f) {
    if (out->outlier[f]) out->outlierFrames.push_back(f);
  }
  std::vector<double> rel(model.size());
  out->frameTranslations.assign(2 * frameN, 0.0);
  out->maxMotionResidual = decode_relative_motion(
      repaired.data(), frameCount, cells, settings.baselineFrame, sX, sY,
      rel.data(), out->frameTranslations.data());
  // A single-cell grid is already global, and a non-positive threshold keeps the full grid.
  if (cells >= 2 && settings.globalMotionBelow > 0.0 &&
      out->maxMotionResidual < settings.globalMotionBelow) {
    out->field.assign(2 * frameN, 0.0);
    for (std::size_t f = 0; f < frameN; ++f) {
      cellMean(rel.data() + 2 * cellN * f, cellN, &out->field[2 * f],
               &out->field[2 * f + 1]);
    }
    out->cols = 1;
    out->rows = 1;
  } else {
    out->field = std::move(rel);
    out->cols = cols;
    out->rows = rows;
  }
}

}  // namespace

// The reference is the first non-negative entry of floodFrame. Returns false, leaving out as it
// was, when inputs are missing, the reference or baseline frame lies outside the sequence, the
// reference frame is empty, or the grid is too large. Returns true after out is filled.
bool decode_estimate_motion(const FramePlanes* frames, std::int32_t frameCount,
                            const double* frameTimes,
                            const PatternSchedule& schedule,
                            const MotionSettings& settings,
                            MotionEstimate* out) {
  std::int32_t reference = -1;
  for (std::int32_t f : settings.floodFrame) {
    if (f >= 0) {
      reference = f;
      break;
    }
  }
  if (!frames || !frameTimes || !out || reference < 0 ||
      reference >= frameCount || settings.baselineFrame < 0 ||
      settings.baselineFrame >= frameCount || frames[reference].width < 1 ||
      frames[reference].height < 1) {
    return false;
  }
  // Field users index pairs of cells with signed 32-bit integers.
  if (std::int64_t{std::max(settings.motionGridCols, 1)} *
          std::max(settings.motionGridRows, 1) >
      std::numeric_limits<std::int32_t>::max() / 2) {
    return false;
  }
  try {
    estimate(frames, frameCount, frameTimes, schedule, settings, reference,
             out);
  } catch (const std::exception&) {  // allocation failed
    return false;
  }
  return true;
}

}  // namespace nsc
