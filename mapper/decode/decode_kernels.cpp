#include "decode/decode_kernels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace nsc {

namespace {

// Positions are carried as 64-bit integers held within +-kFar, far outside
// any frame yet far from overflow when a radius is added, so a huge or NaN
// shift never becomes an undefined cast.
constexpr std::int64_t kFar = std::int64_t{1} << 40;

std::int64_t toPixel(double v) {
  if (!(v >= -static_cast<double>(kFar))) return -kFar;  // NaN too
  if (v > static_cast<double>(kFar)) return kFar;
  return static_cast<std::int64_t>(v);
}

// std::round (halves away from zero), written out so that it inlines into
// the per-pixel loops instead of being a library call.
double roundHalfAway(double v) {
  // Doubles this large are whole numbers; NaN passes through.
  if (!(std::abs(v) < 4503599627370496.0)) return v;
  const double whole = static_cast<double>(static_cast<std::int64_t>(v));
  const double rest = v - whole;  // exact
  if (rest >= 0.5) return whole + 1.0;
  if (rest <= -0.5) return whole - 1.0;
  return whole;
}

// The whole-pixel position v + rnd(d).
std::int64_t shifted(std::int32_t v, double d) {
  return toPixel(static_cast<double>(v) + roundHalfAway(d));
}

const std::uint8_t* channelPlane(const FramePlanes& planes, std::int32_t c) {
  if (c == 0) return planes.r;
  if (c == 1) return planes.g;
  return planes.b;
}

std::size_t pixelIndex(std::int64_t x, std::int64_t y, std::int32_t width) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
         static_cast<std::size_t>(x);
}

// Largest byte of the radius-r window around (cx, cy), clipped to the
// image; 0 when the window lies wholly outside.
std::uint8_t windowMax(const std::uint8_t* plane, std::int32_t width,
                       std::int32_t height, std::int64_t cx, std::int64_t cy,
                       std::int32_t r) {
  const std::int64_t radius = std::max<std::int32_t>(r, 0);
  const std::int64_t x0 = std::max<std::int64_t>(cx - radius, 0);
  const std::int64_t x1 = std::min<std::int64_t>(cx + radius, width - 1);
  const std::int64_t y0 = std::max<std::int64_t>(cy - radius, 0);
  const std::int64_t y1 = std::min<std::int64_t>(cy + radius, height - 1);
  std::uint8_t best = 0;
  for (std::int64_t y = y0; y <= y1; ++y) {
    for (std::int64_t x = x0; x <= x1; ++x) {
      best = std::max(best, plane[pixelIndex(x, y, width)]);
    }
  }
  return best;
}

// Cell index measured from cell centres, held within [-1, cells] so that
// the floor below is always representable; beyond that range the clamped
// interpolation returns the edge cell anyway. NaN reads the first cell.
double gridCoordinate(std::int64_t cells, double v, std::int32_t size) {
  if (cells < 2 || size < 1) return 0.0;
  const double g = static_cast<double>(cells) * v / size - 0.5;
  if (!(g >= -1.0)) return -1.0;
  return std::min(g, static_cast<double>(cells));
}

std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max()));
}

// Sum of the samples of frames[index[p]] over passes p with a non-negative
// index; pass p reads the plane of passChannels[p] when given, else of c.
std::int64_t passSum(const FramePlanes* frames, const std::int32_t* index,
                     std::int32_t passCount, const double* motion,
                     std::int32_t cols, std::int32_t rows, std::int32_t width,
                     std::int32_t height, std::int32_t x, std::int32_t y,
                     std::int32_t c, std::int32_t r,
                     const std::int32_t* passChannels) {
  std::int64_t sum = 0;
  for (std::int32_t p = 0; p < passCount; ++p) {
    const std::int32_t f = index[p];
    if (f < 0) continue;
    const std::int32_t channel = passChannels != nullptr ? passChannels[p] : c;
    const MotionShift s =
        decode_motion_at(motion, cols, rows, f, x, y, width, height);
    sum += windowMax(channelPlane(frames[f], channel), width, height,
                     shifted(x, s.dx), shifted(y, s.dy), r);
  }
  return sum;
}

// Per column of a frame, the grid interpolation's cells and weight along x
// (as decode_motion_at computes them).
struct GridColumns {
  std::vector<std::int32_t> a;  // left cell
  std::vector<std::int32_t> b;  // right cell
  std::vector<double> fx;       // weight of the right cell
  // Where each stretch of columns between the same two cells begins,
  // ascending, then width.
  std::vector<std::int32_t> stretches;

  void build(std::int32_t cols, std::int32_t width) {
    const std::int64_t C = std::max<std::int32_t>(cols, 1);
    const std::size_t w = static_cast<std::size_t>(width);
    a.resize(w);
    b.resize(w);
    fx.resize(w);
    for (std::int32_t x = 0; x < width; ++x) {
      const double gx = gridCoordinate(C, x, width);
      const double fi = std::floor(gx);
      const auto i0 = static_cast<std::int64_t>(fi);
      a[x] = static_cast<std::int32_t>(std::clamp<std::int64_t>(i0, 0, C - 1));
      b[x] =
          static_cast<std::int32_t>(std::clamp<std::int64_t>(i0 + 1, 0, C - 1));
      fx[x] = gx - fi;
    }
    stretches.clear();
    for (std::int32_t x = 0; x < width; ++x) {
      if (x == 0 || a[x] != a[x - 1] || b[x] != b[x - 1]) {
        stretches.push_back(x);
      }
    }
    stretches.push_back(width);
  }
};

// rnd(v) (halves away from zero) for |v| below 2^31; beyond that, and for
// NaN, the edge of the signed 32-bit range. Branch-free, so that loops of it
// vectorise.
inline std::int32_t roundHeld(double v) {
  constexpr double kEdge = 2147483647.0;
  const double held = v > -kEdge ? (v < kEdge ? v : kEdge) : -kEdge;
  const auto whole = static_cast<std::int32_t>(held);  // towards zero
  const double rest = held - static_cast<double>(whole);
  return whole + static_cast<std::int32_t>(rest >= 0.5) -
         static_cast<std::int32_t>(rest <= -0.5);
}

// Raises n bytes of dst by the positive difference of src over ref:
// dst = max(dst, s - min(s, r)), written byte for byte so that it compiles
// to whole vectors of bytes (a difference taken in int widens every byte
// fourfold). A source byte of 0 leaves dst as it is.
inline void raiseBytes(const std::uint8_t* __restrict src,
                       const std::uint8_t* __restrict ref,
                       std::uint8_t* __restrict dst, std::size_t n) {
  for (std::size_t x = 0; x < n; ++x) {
    const std::uint8_t s = src[x];
    const auto v = static_cast<std::uint8_t>(s - std::min(s, ref[x]));
    const std::uint8_t d = dst[x];
    dst[x] = d > v ? d : v;
  }
}

// Pixels start to end - 1 of a row, which share one whole-pixel shift.
struct ShiftRun {
  std::int32_t start = 0;
  std::int32_t end = 0;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
};

// The rounded shifts of frame f, row by row, for a motion grid of two or
// more cells. Rows between the same two cell-centre rows share the top and
// bottom interpolants along x, which are computed once per band.
class GridRows {
 public:
  GridRows(const double* motion, std::int32_t cols, std::int32_t rows,
           std::int32_t f, std::int32_t height)
      : C_(std::max<std::int32_t>(cols, 1)),
        R_(std::max<std::int32_t>(rows, 1)),
        height_(height),
        field_(motion + 2 * static_cast<std::ptrdiff_t>(f) * C_ * R_) {}

  // Writes the runs of one whole-pixel shift along row y, left to right,
  // covering the row: pixel x of a run shifts by rnd(shift at x), the
  // shift decode_motion_at gives. A shift beyond the signed 32-bit range,
  // or NaN, is held at the range's edge, which is outside every frame, as
  // the unheld shift would be.
  //
  // Between two cell centres the shift is linear in x, so a span whose two
  // ends round to one whole pixel, clear of the halfway points by far more
  // than the arithmetic's error, rounds to it everywhere; other spans are
  // cut around the first halfway point the line between their ends
  // crosses (or halved) until they are that or short enough to round pixel
  // by pixel. Every rounding is of the value computed as decode_motion_at
  // computes it, so the shifts are the same to the bit as pixel-by-pixel
  // rounding.
  void runsOfRow(const GridColumns& columns, std::int32_t y,
                 std::vector<ShiftRun>* runs) {
    const double gy = gridCoordinate(R_, y, height_);
    const double fj = std::floor(gy);
    const double fy = gy - fj;
    const auto j0 = static_cast<std::int64_t>(fj);
    if (j0 != band_) fillBand(columns, j0);
    const auto w = static_cast<std::int32_t>(columns.a.size());
    segmentsX_.clear();
    segmentsY_.clear();
    for (std::size_t k = 0; k + 1 < columns.stretches.size(); ++k) {
      const std::int32_t p0 = columns.stretches[k];
      const std::int32_t p1 = columns.stretches[k + 1];
      constantSpans(topX_.data(), bottomX_.data(), fy, p0, p1, &segmentsX_);
      constantSpans(topY_.data(), bottomY_.data(), fy, p0, p1, &segmentsY_);
    }
    runs->clear();
    std::size_t i = 0;
    std::size_t j = 0;
    for (std::int32_t x = 0; x < w;) {
      const std::int32_t endX =
          i + 1 < segmentsX_.size() ? segmentsX_[i + 1].start : w;
      const std::int32_t endY =
          j + 1 < segmentsY_.size() ? segmentsY_[j + 1].start : w;
      const std::int32_t end = std::min(endX, endY);
      runs->push_back({x, end, segmentsX_[i].shift, segmentsY_[j].shift});
      if (end == endX) ++i;
      if (end == endY) ++j;
      x = end;
    }
  }

 private:
  // From `start` on, up to the next segment's start, one whole shift.
  struct Segment {
    std::int32_t start = 0;
    std::int32_t shift = 0;
  };

  // Spans at most this long are rounded pixel by pixel.
  static constexpr std::int32_t kDirectSpan = 8;
  // Pixels rounded one by one around a predicted halfway crossing, the
  // last before it and the first past it: the line through a span's ends
  // places it to well within a pixel.
  static constexpr std::int32_t kCrossingWindow = 2;
  // A span is settled when both ends lie this far inside one rounding
  // interval; the arithmetic's error on values below kSettledMagnitude
  // (frame pixels, cell counts below 2^12) is under 1e-7.
  static constexpr double kSettledMargin = 1e-6;
  static constexpr double kSettledMagnitude = 4096.0;

  // Appends the segments of pixels p0 to p1 - 1 of one component (the
  // interpolants along x of the band's top and bottom cell-centre rows,
  // fy between them), merging equal neighbours.
  static void constantSpans(const double* top, const double* bottom, double fy,
                            std::int32_t p0, std::int32_t p1,
                            std::vector<Segment>* segments) {
    const auto valueAt = [&](std::int32_t x) {
      return top[x] + (bottom[x] - top[x]) * fy;
    };
    const auto append = [&](std::int32_t x, std::int32_t shift) {
      if (segments->empty() || segments->back().shift != shift) {
        segments->push_back({x, shift});
      }
    };
    const auto settled = [&](std::int32_t x, double v) {
      return std::fabs(top[x]) < kSettledMagnitude &&
             std::fabs(bottom[x]) < kSettledMagnitude &&
             std::fabs(v) < kSettledMagnitude;
    };
    // Spans to do, the leftmost on top.
    std::array<std::array<std::int32_t, 2>, 64> stack;
    std::size_t depth = 0;
    stack[depth++] = {p0, p1};
    while (depth > 0) {
      auto [lo, hi] = stack[--depth];
      if (hi - lo <= kDirectSpan || depth + 3 > stack.size()) {
        for (std::int32_t x = lo; x < hi; ++x) append(x, roundHeld(valueAt(x)));
        continue;
      }
      // The span's right end stays while its crossings are walked from the
      // left, so its value is found once.
      const double v1 = valueAt(hi - 1);
      const std::int32_t r1 = roundHeld(v1);
      const bool settled1 = settled(hi - 1, v1);
      const auto inside = [](double v, std::int32_t r) {
        return std::fabs(v - r) < 0.5 - kSettledMargin;
      };
      for (;;) {
        const double v0 = valueAt(lo);
        const std::int32_t r0 = roundHeld(v0);
        const bool ends = settled(lo, v0) && settled1;
        if (ends && r1 == r0 && inside(v0, r0) && inside(v1, r0)) {
          append(lo, r0);
          break;
        }
        if (!ends || r1 == r0) {
          const std::int32_t mid = lo + (hi - lo) / 2;
          stack[depth++] = {mid, hi};
          stack[depth++] = {lo, mid};
          break;
        }
        // The last pixel before the first halfway point past r0 and the
        // first past it are rounded one by one. The piece on their left is
        // checked as a span from its ends, the piece on their right is
        // walked on; a piece that does not check out goes back to the
        // stack, so a misplaced cut costs time, never a wrong shift.
        const double halfway = r0 + (v1 > v0 ? 0.5 : -0.5);
        const double at = lo + (halfway - v0) / (v1 - v0) * (hi - 1 - lo);
        // Held to the span first, so that truncation floors it (NaN holds
        // at lo).
        const auto cut = static_cast<std::int32_t>(
            at > lo ? std::min(at, static_cast<double>(hi - 1))
                    : static_cast<double>(lo));
        const std::int32_t end = std::min(cut + kCrossingWindow, hi);
        if (lo < cut) {
          const double vc = valueAt(cut - 1);
          if (!(settled(cut - 1, vc) && roundHeld(vc) == r0 && inside(v0, r0) &&
                inside(vc, r0))) {
            if (end < hi) stack[depth++] = {end, hi};
            stack[depth++] = {cut, end};
            stack[depth++] = {lo, cut};
            break;
          }
          append(lo, r0);
        }
        for (std::int32_t x = cut; x < end; ++x) {
          append(x, roundHeld(valueAt(x)));
        }
        lo = end;
        if (hi - lo <= kDirectSpan) {
          for (std::int32_t x = lo; x < hi; ++x) {
            append(x, roundHeld(valueAt(x)));
          }
          break;
        }
      }
    }
  }

  void fillBand(const GridColumns& columns, std::int64_t j0) {
    band_ = j0;
    const std::int64_t c = std::clamp<std::int64_t>(j0, 0, R_ - 1);
    const std::int64_t d = std::clamp<std::int64_t>(j0 + 1, 0, R_ - 1);
    const std::size_t w = columns.a.size();
    topX_.resize(w);
    topY_.resize(w);
    bottomX_.resize(w);
    bottomY_.resize(w);
    auto at = [&](std::int64_t row, std::int64_t col, int component) {
      return field_[2 * (row * C_ + col) + component];
    };
    for (std::size_t x = 0; x < w; ++x) {
      const std::int64_t a = columns.a[x];
      const std::int64_t b = columns.b[x];
      const double fx = columns.fx[x];
      topX_[x] = at(c, a, 0) + (at(c, b, 0) - at(c, a, 0)) * fx;
      bottomX_[x] = at(d, a, 0) + (at(d, b, 0) - at(d, a, 0)) * fx;
      topY_[x] = at(c, a, 1) + (at(c, b, 1) - at(c, a, 1)) * fx;
      bottomY_[x] = at(d, a, 1) + (at(d, b, 1) - at(d, a, 1)) * fx;
    }
  }

  const std::int64_t C_;
  const std::int64_t R_;
  const std::int32_t height_;
  const double* field_;
  std::int64_t band_ = std::numeric_limits<std::int64_t>::min();
  std::vector<double> topX_, topY_, bottomX_, bottomY_;
  std::vector<Segment> segmentsX_, segmentsY_;
};

}  // namespace

MotionShift decode_motion_at(const double* motion, std::int32_t cols,
                             std::int32_t rows, std::int32_t f, double x,
                             double y, std::int32_t width,
                             std::int32_t height) {
  if (motion == nullptr) return {};
  const auto frame = static_cast<std::ptrdiff_t>(f);
  if (cols < 2 && rows < 2) return {motion[2 * frame], motion[2 * frame + 1]};
  const std::int64_t C = std::max<std::int32_t>(cols, 1);
  const std::int64_t R = std::max<std::int32_t>(rows, 1);
  const double gx = gridCoordinate(C, x, width);
  const double gy = gridCoordinate(R, y, height);
  const double fi = std::floor(gx);
  const double fj = std::floor(gy);
  const double fx = gx - fi;
  const double fy = gy - fj;
  const auto i0 = static_cast<std::int64_t>(fi);
  const auto j0 = static_cast<std::int64_t>(fj);
  const std::int64_t a = std::clamp<std::int64_t>(i0, 0, C - 1);
  const std::int64_t b = std::clamp<std::int64_t>(i0 + 1, 0, C - 1);
  const std::int64_t c = std::clamp<std::int64_t>(j0, 0, R - 1);
  const std::int64_t d = std::clamp<std::int64_t>(j0 + 1, 0, R - 1);
  const double* field = motion + 2 * frame * C * R;
  auto at = [&](std::int64_t row, std::int64_t col, int component) {
    return field[2 * (row * C + col) + component];
  };
  double result[2];
  for (int k = 0; k < 2; ++k) {
    const double top = at(c, a, k) + (at(c, b, k) - at(c, a, k)) * fx;
    const double bottom = at(d, a, k) + (at(d, b, k) - at(d, a, k)) * fx;
    result[k] = top + (bottom - top) * fy;
  }
  return {result[0], result[1]};
}

void decode_max_difference(const FramePlanes* frames,
                           const FramePlanes& baseline, const double* motion,
                           std::int32_t cols, std::int32_t rows,
                           const std::int32_t* frameList,
                           std::int32_t frameCount, std::int32_t c,
                           std::int32_t width, std::int32_t height,
                           std::uint8_t* out) {
  decode_max_differences(frames, baseline, motion, cols, rows, frameList,
                         frameCount, &c, 1, width, height, 0, height, &out);
}

void decode_max_differences(const FramePlanes* frames,
                            const FramePlanes& baseline, const double* motion,
                            std::int32_t cols, std::int32_t rows,
                            const std::int32_t* frameList,
                            std::int32_t frameCount,
                            const std::int32_t* channels,
                            std::int32_t channelCount, std::int32_t width,
                            std::int32_t height, std::int32_t rowBegin,
                            std::int32_t rowEnd, std::uint8_t* const* out) {
  if (width < 1 || height < 1 || channelCount < 1) return;
  const std::int32_t yBegin = std::clamp(rowBegin, 0, height);
  const std::int32_t yEnd = std::clamp(rowEnd, yBegin, height);
  if (yBegin == yEnd) return;
  const std::size_t w = static_cast<std::size_t>(width);
  const auto count = static_cast<std::size_t>(channelCount);
  std::vector<const std::uint8_t*> bases(count);
  std::vector<const std::uint8_t*> planes(count);
  for (std::size_t k = 0; k < count; ++k) {
    std::fill_n(out[k] + pixelIndex(0, yBegin, width),
                w * static_cast<std::size_t>(yEnd - yBegin), 0);
    bases[k] = channelPlane(baseline, channels[k]);
  }
  // Every channel's byte at a shifted position, less the baseline's at the
  // unshifted one, raises that channel's image: columns x0 to x1 - 1 of row
  // y, read from row sy at column x + dx.
  const auto raise = [&](std::int32_t y, std::int64_t sy, std::int64_t dx,
                         std::int64_t x0, std::int64_t x1) {
    if (x1 <= x0) return;
    const auto n = static_cast<std::size_t>(x1 - x0);
    for (std::size_t k = 0; k < count; ++k) {
      raiseBytes(planes[k] + pixelIndex(x0 + dx, sy, width),
                 bases[k] + pixelIndex(x0, y, width),
                 out[k] + pixelIndex(x0, y, width), n);
    }
  };
  const bool grid = motion != nullptr && (cols >= 2 || rows >= 2);
  // The grid's interpolation along x is the same for every row and frame;
  // rows of one band between cell centres share their x weights, so the
  // shift of each pixel costs a few operations (the same ones, in the same
  // order, as decode_motion_at, so the result is the same to the bit), and
  // each row's shifts serve every channel.
  GridColumns columns;
  if (grid) columns.build(cols, width);
  std::vector<ShiftRun> runs;
  // A row's runs of one shift are a few dozen pixels long, too short for
  // the raise's vectors: each channel's shifted bytes are gathered into one
  // row first, 0 where the shift leaves the frame, and the row is raised in
  // one pass. A piece no longer than kBlock is copied as a whole block,
  // whose bytes past the piece the pieces after it overwrite (the row has
  // kBlock bytes to spare past its end).
  constexpr std::size_t kBlock = 32;
  // Row bytes x0 to x1 - 1 are the plane's from byte `from` on, or 0 for a
  // negative `from`.
  struct Piece {
    std::int64_t x0 = 0;
    std::int64_t x1 = 0;
    std::int64_t from = -1;
  };
  std::vector<Piece> pieces;
  const std::size_t stride = w + kBlock;
  const std::size_t planeSize = w * static_cast<std::size_t>(height);
  std::vector<std::uint8_t> gathered(grid ? count * stride : 0);
  for (std::int32_t i = 0; i < frameCount; ++i) {
    const std::int32_t f = frameList[i];
    if (f < 0) continue;
    for (std::size_t k = 0; k < count; ++k) {
      planes[k] = channelPlane(frames[f], channels[k]);
    }
    if (!grid) {
      const MotionShift s =
          decode_motion_at(motion, cols, rows, f, 0.0, 0.0, width, height);
      const double rdx = roundHalfAway(s.dx);
      const double rdy = roundHalfAway(s.dy);
      for (std::int32_t y = yBegin; y < yEnd; ++y) {
        const std::int64_t sy = toPixel(y + rdy);
        if (sy < 0 || sy >= height) continue;
        // The shifted columns of this row that lie in the frame.
        const std::int64_t dx = toPixel(rdx);
        raise(y, sy, dx, std::clamp<std::int64_t>(-dx, 0, width),
              std::clamp<std::int64_t>(width - dx, 0, width));
      }
      continue;
    }
    GridRows gridRows(motion, cols, rows, f, height);
    for (std::int32_t y = yBegin; y < yEnd; ++y) {
      gridRows.runsOfRow(columns, y, &runs);
      pieces.clear();
      for (const ShiftRun& run : runs) {
        const std::int64_t sy = std::int64_t{y} + run.dy;
        const std::int64_t dx = run.dx;
        std::int64_t x0 = run.end;
        std::int64_t x1 = run.end;
        if (sy >= 0 && sy < height) {
          x0 = std::clamp<std::int64_t>(-dx, run.start, run.end);
          x1 = std::clamp<std::int64_t>(width - dx, x0, run.end);
        }
        if (run.start < x0) pieces.push_back({run.start, x0, -1});
        if (x0 < x1) {
          pieces.push_back(
              {x0, x1,
               static_cast<std::int64_t>(pixelIndex(x0 + dx, sy, width))});
        }
        if (x1 < run.end) pieces.push_back({x1, run.end, -1});
      }
      for (std::size_t k = 0; k < count; ++k) {
        std::uint8_t* row = gathered.data() + k * stride;
        for (const Piece& piece : pieces) {
          const auto n = static_cast<std::size_t>(piece.x1 - piece.x0);
          const auto from = static_cast<std::size_t>(piece.from);
          std::uint8_t* to = row + piece.x0;
          if (piece.from < 0) {
            std::fill_n(to, n, std::uint8_t{0});
          } else if (n <= kBlock && from + kBlock <= planeSize) {
            std::memcpy(to, planes[k] + from, kBlock);
          } else {
            std::memcpy(to, planes[k] + from, n);
          }
        }
        raiseBytes(row, bases[k] + pixelIndex(0, y, width),
                   out[k] + pixelIndex(0, y, width), w);
      }
    }
  }
}

bool decode_dilate(const std::uint8_t* in, std::uint8_t* out,
                   std::int32_t width, std::int32_t height, std::int32_t r) {
  if (width < 1 || height < 1) return true;
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  // A window reaching past every row (column) holds what one reaching just
  // past them holds.
  const auto radius = static_cast<std::size_t>(std::max<std::int32_t>(r, 0));
  const std::size_t down = std::min(radius, h);
  const std::size_t across = std::min(radius, w);
  // The image with `down` rows of 0 above and below it, and one row with
  // `across` bytes of 0 either side: a 0 beyond the edge leaves every
  // maximum as the window cut at the edge gives it.
  const std::size_t tall = h + 2 * down;
  const std::size_t wide = w + 2 * across;
  // Each image and row has a second buffer: a doubling step reads one and
  // writes the other, so that no pass reads bytes it has written.
  std::unique_ptr<std::uint8_t[]> padded(new (std::nothrow)
                                             std::uint8_t[2 * tall * w]);
  std::unique_ptr<std::uint8_t[]> row(new (std::nothrow)
                                          std::uint8_t[2 * wide]);
  if (padded == nullptr || row == nullptr) {
    std::fill_n(out, w * h, 0);
    return false;
  }
  // The maximum over windows of `span` lines, each `line` bytes, of the n
  // bytes at `data` (with n bytes to spare after them), line v taking lines
  // v to v + span - 1: windows of 1, 2, 4, ... lines double up to the
  // largest, p, that fits the span, and the span is two windows of p that
  // overlap. Returns where the windows of p ended up and span - p, where
  // the second one starts. Each step is one pass over contiguous bytes, a
  // loop the compiler vectorises.
  const auto doubleUp = [](std::uint8_t* data, std::size_t n, std::size_t line,
                           std::size_t span) {
    const std::uint8_t* from = data;
    std::size_t p = 1;
    for (; 2 * p <= span; p *= 2) {
      std::uint8_t* __restrict to = from == data ? data + n : data;
      const std::uint8_t* __restrict source = from;
      const std::size_t ahead = std::min(p * line, n);
      for (std::size_t i = 0; i + ahead < n; ++i) {
        to[i] = std::max(source[i], source[i + ahead]);
      }
      std::copy_n(source + n - ahead, ahead, to + n - ahead);
      from = to;
    }
    return std::pair<const std::uint8_t*, std::size_t>(from, span - p);
  };
  std::fill_n(padded.get(), down * w, 0);
  std::copy_n(in, w * h, padded.get() + down * w);
  std::fill_n(padded.get() + (down + h) * w, down * w, 0);
  const auto [columns, second] =
      doubleUp(padded.get(), tall * w, w, 2 * down + 1);
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* __restrict first = columns + y * w;
    const std::uint8_t* __restrict other = first + second * w;
    std::uint8_t* __restrict line = out + y * w;
    for (std::size_t x = 0; x < w; ++x) line[x] = std::max(first[x], other[x]);
  }
  for (std::size_t y = 0; y < h; ++y) {
    std::uint8_t* __restrict line = out + y * w;
    std::fill_n(row.get(), across, 0);
    std::copy_n(line, w, row.get() + across);
    std::fill_n(row.get() + across + w, across, 0);
    const auto [windows, shift] = doubleUp(row.get(), wide, 1, 2 * across + 1);
    const std::uint8_t* __restrict first = windows;
    const std::uint8_t* __restrict other = first + shift;
    for (std::size_t x = 0; x < w; ++x) line[x] = std::max(first[x], other[x]);
  }
  return true;
}

std::int32_t decode_find_peaks(const std::uint8_t* image, std::int32_t width,
                               std::int32_t height, std::int32_t r,
                               std::uint8_t threshold, std::int32_t maxPeaks,
                               Peak* out, std::int32_t capacity) {
  if (width < 1 || height < 1) return 0;
  const std::int64_t limit = std::min(maxPeaks, capacity);
  if (limit < 1 || out == nullptr) return 0;
  const std::size_t count = static_cast<std::size_t>(width) * height;
  std::unique_ptr<std::uint8_t[]> dilated(new (std::nothrow)
                                              std::uint8_t[count]);
  if (dilated == nullptr ||
      !decode_dilate(image, dilated.get(), width, height, r)) {
    return 0;
  }
  auto isPeak = [&](std::size_t k) {
    return image[k] >= threshold && image[k] == dilated[k];
  };
  // Peaks are few: both scans below pass over each block of pixels that
  // holds none after a test of the whole block, written branch-free so
  // that it compiles to whole vectors of bytes.
  constexpr std::size_t kBlock = 64;
  const auto blockHasPeak = [&](std::size_t k0) {
    std::uint8_t any = 0;
    for (std::size_t k = k0; k < k0 + kBlock; ++k) {
      const std::uint8_t v = image[k];
      any |= static_cast<std::uint8_t>((v >= threshold) & (v == dilated[k]));
    }
    return any != 0;
  };
  // Calls visit(k) for every peak k in scan order until it returns false.
  const auto forEachPeak = [&](const auto& visit) {
    for (std::size_t k0 = 0; k0 < count; k0 += kBlock) {
      const std::size_t k1 = std::min(k0 + kBlock, count);
      if (k1 - k0 == kBlock && !blockHasPeak(k0)) continue;
      for (std::size_t k = k0; k < k1; ++k) {
        if (isPeak(k) && !visit(k)) return;
      }
    }
  };
  // A counting sort by value, highest first, that keeps scan order among
  // equal values and never holds more peaks than it writes.
  std::int64_t perValue[256] = {};
  forEachPeak([&](std::size_t k) {
    ++perValue[image[k]];
    return true;
  });
  std::int64_t slot[256];
  std::int64_t end[256];
  std::int64_t written = 0;
  for (int v = 255; v >= 0; --v) {
    slot[v] = written;
    written = std::min(written + perValue[v], limit);
    end[v] = written;
  }
  // The scan stops once every slot is filled.
  std::int64_t left = written;
  forEachPeak([&](std::size_t k) {
    if (slot[image[k]] == end[image[k]]) return true;
    const auto w = static_cast<std::size_t>(width);
    const auto x = static_cast<std::int32_t>(k % w);
    const auto y = static_cast<std::int32_t>(k / w);
    out[slot[image[k]]++] = Peak{x, y, image[k]};
    return --left > 0;
  });
  return static_cast<std::int32_t>(written);
}

SubpixelPoint decode_subpixel_centroid(const std::uint8_t* image,
                                       std::int32_t width, std::int32_t height,
                                       std::int32_t x, std::int32_t y) {
  const SubpixelPoint unchanged{static_cast<double>(x), static_cast<double>(y)};
  const std::int64_t x0 = std::max<std::int64_t>(std::int64_t{x} - 2, 0);
  const std::int64_t x1 =
      std::min<std::int64_t>(std::int64_t{x} + 2, width - 1);
  const std::int64_t y0 = std::max<std::int64_t>(std::int64_t{y} - 2, 0);
  const std::int64_t y1 =
      std::min<std::int64_t>(std::int64_t{y} + 2, height - 1);
  if (x0 > x1 || y0 > y1) return unchanged;
  std::uint8_t background = 255;
  for (std::int64_t v = y0; v <= y1; ++v) {
    for (std::int64_t u = x0; u <= x1; ++u) {
      background = std::min(background, image[pixelIndex(u, v, width)]);
    }
  }
  double w = 0.0;
  double sx = 0.0;
  double sy = 0.0;
  for (std::int64_t v = y0; v <= y1; ++v) {
    for (std::int64_t u = x0; u <= x1; ++u) {
      const int value = image[pixelIndex(u, v, width)];
      if (value <= background) continue;
      const double weight = value - background;
      w += weight;
      sx += static_cast<double>(u) * weight;
      sy += static_cast<double>(v) * weight;
    }
  }
  if (w >= 1.0) return {sx / w, sy / w};
  return unchanged;
}

namespace {

// Bilinear interpolation along one axis at coordinate f, held inside
// [0, size - 1]: the two samples' indices and the second's weight.
struct Lerp {
  bool nan = false;  // f was not a number
  std::int64_t i0 = 0;
  std::int64_t i1 = 0;
  double a = 0.0;  // weight of i1; i0 has 1 - a
};

Lerp lerpOf(double f, std::int32_t size) {
  Lerp l;
  if (std::isnan(f)) {
    l.nan = true;
    return l;
  }
  const double c = std::clamp(f, 0.0, static_cast<double>(size - 1));
  l.i0 = static_cast<std::int64_t>(c);
  l.i1 = std::min<std::int64_t>(l.i0 + 1, size - 1);
  l.a = c - static_cast<double>(l.i0);
  return l;
}

// Bilinear sample of a plane at the interpolations lx along x and ly along
// y; 0 at a coordinate that is not a number.
double bilinear(const std::uint8_t* plane, std::int32_t width, const Lerp& lx,
                const Lerp& ly) {
  if (lx.nan || ly.nan) return 0.0;
  const double top = plane[pixelIndex(lx.i0, ly.i0, width)] * (1.0 - lx.a) +
                     plane[pixelIndex(lx.i1, ly.i0, width)] * lx.a;
  const double bottom = plane[pixelIndex(lx.i0, ly.i1, width)] * (1.0 - lx.a) +
                        plane[pixelIndex(lx.i1, ly.i1, width)] * lx.a;
  return top * (1.0 - ly.a) + bottom * ly.a;
}

}  // namespace

SubpixelPoint decode_code_centroid(
    const FramePlanes* frames, const PatternSchedule& schedule,
    const double* motion, std::int32_t cols, std::int32_t rows,
    std::int32_t width, std::int32_t height, std::int32_t x, std::int32_t y,
    std::int32_t id, std::int32_t c, const std::int32_t* passChannels,
    double sourceScale) {
  // Where the light of output pixel v was seen.
  const bool reduced = sourceScale > 0.0 && sourceScale < 1.0;
  const auto seenAt = [&](std::int32_t v) {
    const double at = static_cast<double>(v);
    return reduced ? sourceScale * std::floor(at / sourceScale) : at;
  };
  const SubpixelPoint unchanged{seenAt(x), seenAt(y)};
  if (width < 1 || height < 1 || id < 1) return unchanged;
  // The window of radius 2, clipped to the frame.
  const std::int32_t x0 = std::max(x - 2, 0);
  const std::int32_t x1 = std::min(x + 2, width - 1);
  const std::int32_t y0 = std::max(y - 2, 0);
  const std::int32_t y1 = std::min(y + 2, height - 1);
  if (x0 > x1 || y0 > y1) return unchanged;
  const std::int32_t side = x1 - x0 + 1;
  std::array<double, 25> sum{};
  const std::int32_t bits = std::clamp(schedule.bitCount, 0, kDecodeMaxBits);
  const std::int32_t passes = std::max(schedule.passCount, 0);
  const auto code = static_cast<std::uint32_t>(id);
  const std::uint32_t gray = code ^ (code >> 1);
  std::int32_t pairs = 0;
  const auto add = [&](std::int32_t f, std::int32_t channel, double sign) {
    const MotionShift s =
        decode_motion_at(motion, cols, rows, f, x, y, width, height);
    const std::uint8_t* plane = channelPlane(frames[f], channel);
    // The window's samples share one shift, so each column's and each
    // row's interpolation is found once.
    std::array<Lerp, 5> along;
    std::array<Lerp, 5> down;
    for (std::int32_t u = x0; u <= x1; ++u) {
      along[static_cast<std::size_t>(u - x0)] = lerpOf(u + s.dx, width);
    }
    for (std::int32_t v = y0; v <= y1; ++v) {
      down[static_cast<std::size_t>(v - y0)] = lerpOf(v + s.dy, height);
    }
    for (std::int32_t v = y0; v <= y1; ++v) {
      const Lerp& ly = down[static_cast<std::size_t>(v - y0)];
      for (std::int32_t u = x0; u <= x1; ++u) {
        const Lerp& lx = along[static_cast<std::size_t>(u - x0)];
        sum[static_cast<std::size_t>((v - y0) * side + (u - x0))] +=
            sign * bilinear(plane, width, lx, ly);
      }
    }
  };
  for (std::int32_t b = 0; b < bits; ++b) {
    const bool lit = ((gray >> b) & 1u) != 0;
    for (std::int32_t p = 0; p < passes; ++p) {
      const std::size_t at = static_cast<std::size_t>(b) * passes + p;
      const std::int32_t on =
          lit ? schedule.positive[at] : schedule.negative[at];
      const std::int32_t off =
          lit ? schedule.negative[at] : schedule.positive[at];
      if (on < 0 || off < 0) continue;
      const std::int32_t channel = passChannels ? passChannels[p] : c;
      add(on, channel, 1.0);
      add(off, channel, -1.0);
      ++pairs;
    }
  }
  if (pairs == 0) return unchanged;
  const std::size_t cells =
      static_cast<std::size_t>(side) * static_cast<std::size_t>(y1 - y0 + 1);
  const double background = *std::min_element(sum.begin(), sum.begin() + cells);
  double w = 0.0;
  double sx = 0.0;
  double sy = 0.0;
  for (std::int32_t v = y0; v <= y1; ++v) {
    for (std::int32_t u = x0; u <= x1; ++u) {
      const double weight =
          sum[static_cast<std::size_t>((v - y0) * side + (u - x0))] -
          background;
      if (!(weight > 0.0)) continue;
      // Each sample stands for the stretch of picture up to halfway to its
      // neighbours, which a reduction makes uneven.
      const double share = weight * (seenAt(u + 1) - seenAt(u - 1)) *
                           (seenAt(v + 1) - seenAt(v - 1));
      w += share;
      sx += seenAt(u) * share;
      sy += seenAt(v) * share;
    }
  }
  // Less than a level's step of light per pair: nothing to measure.
  if (!(w >= static_cast<double>(pairs) * (seenAt(2) - seenAt(0)) *
                 (seenAt(2) - seenAt(0)) / 4.0)) {
    return unchanged;
  }
  return {sx / w, sy / w};
}

std::int32_t decode_led_code(
    const FramePlanes* frames, const PatternSchedule& schedule,
    const double* motion, std::int32_t cols, std::int32_t rows,
    std::int32_t width, std::int32_t height, std::int32_t x, std::int32_t y,
    std::int32_t c, std::int32_t r, const std::int32_t* passChannels,
    std::int32_t* margin, std::int32_t* parityStatus, std::int32_t* bitSums) {
  const std::int32_t bits = std::clamp(schedule.bitCount, 0, kDecodeMaxBits);
  const std::int32_t passes = std::max(schedule.passCount, 0);
  auto sum = [&](const std::int32_t* index) {
    return passSum(frames, index, passes, motion, cols, rows, width, height, x,
                   y, c, r, passChannels);
  };
  std::int64_t pos[kDecodeMaxBits];
  std::int64_t neg[kDecodeMaxBits];
  std::uint32_t gray = 0;
  std::int64_t codeMargin = 0;
  for (std::int32_t b = 0; b < bits; ++b) {
    const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(b) * passes;
    pos[b] = sum(schedule.positive + first);
    neg[b] = sum(schedule.negative + first);
    if (pos[b] > neg[b]) gray |= std::uint32_t{1} << b;
    codeMargin += std::llabs(pos[b] - neg[b]);
  }

  std::int32_t status = kParityNone;
  bool hasParityPass = false;
  if (schedule.parity != nullptr && schedule.parityInverse != nullptr) {
    for (std::int32_t p = 0; p < passes; ++p) {
      if (schedule.parity[p] >= 0 && schedule.parityInverse[p] >= 0) {
        hasParityPass = true;
      }
    }
  }
  if (hasParityPass) {
    const std::int64_t parPos = sum(schedule.parity);
    const std::int64_t parNeg = sum(schedule.parityInverse);
    const std::int64_t parityDifference = std::llabs(parPos - parNeg);
    codeMargin += parityDifference;
    std::uint32_t codeParity = 0;
    for (std::int32_t b = 0; b < bits; ++b) codeParity ^= (gray >> b) & 1u;
    const bool measured = parPos > parNeg;
    // One parity bit settles one doubtful bit: with two weak bits (the
    // parity bit counted) the reading may be two pixels' codes mixed, and
    // the code the parity agrees with or repairs to is a guess.
    std::int64_t strongest = 0;
    for (std::int32_t b = 0; b < bits; ++b) {
      strongest =
          std::max<std::int64_t>(strongest, std::llabs(pos[b] - neg[b]));
    }
    std::int32_t weak = decode_bit_is_weak(parityDifference, strongest) ? 1 : 0;
    for (std::int32_t b = 0; b < bits; ++b) {
      if (decode_bit_is_weak(std::llabs(pos[b] - neg[b]), strongest)) ++weak;
    }
    if (measured == (codeParity != 0)) {
      status = kParityAgreed;
    } else {
      status = kParityDisagreed;
      std::int32_t weakest = -1;
      for (std::int32_t b = 0; b < bits; ++b) {
        if (weakest < 0 || std::llabs(pos[b] - neg[b]) <
                               std::llabs(pos[weakest] - neg[weakest])) {
          weakest = b;
        }
      }
      if (weakest >= 0 &&
          std::llabs(pos[weakest] - neg[weakest]) <= parityDifference) {
        gray ^= std::uint32_t{1} << weakest;
        std::swap(pos[weakest], neg[weakest]);
      }
    }
    if (weak >= 2) status = kParityUnsure;
  }

  std::uint32_t id = 0;
  for (std::uint32_t g = gray; g != 0; g >>= 1) id ^= g;
  if (margin != nullptr) *margin = saturate(codeMargin);
  if (parityStatus != nullptr) *parityStatus = status;
  if (bitSums != nullptr) {
    for (std::int32_t b = 0; b < bits; ++b) {
      bitSums[2 * b] = saturate(pos[b]);
      bitSums[2 * b + 1] = saturate(neg[b]);
    }
  }
  return static_cast<std::int32_t>(id);
}

std::uint32_t decode_weak_bits(const std::int32_t* bitSums, std::int32_t bits) {
  const std::int32_t read = std::clamp(bits, 0, kDecodeMaxBits);
  std::int64_t strongest = 0;
  for (std::int32_t b = 0; b < read; ++b) {
    strongest = std::max<std::int64_t>(
        strongest,
        std::llabs(std::int64_t{bitSums[2 * b]} - bitSums[2 * b + 1]));
  }
  std::uint32_t weak = 0;
  for (std::int32_t b = 0; b < read; ++b) {
    if (decode_bit_is_weak(
            std::llabs(std::int64_t{bitSums[2 * b]} - bitSums[2 * b + 1]),
            strongest)) {
      weak |= std::uint32_t{1} << b;
    }
  }
  return weak;
}

std::int32_t decode_dominant_channel(const FramePlanes* frames, std::int32_t f,
                                     const std::int32_t* positions,
                                     std::int32_t n, const double* motion,
                                     std::int32_t cols, std::int32_t rows,
                                     std::int32_t width, std::int32_t height,
                                     std::int32_t r, std::int32_t* confidence) {
  if (confidence != nullptr) *confidence = 0;
  if (f < 0) return -1;
  std::int64_t votes[3] = {};
  for (std::int32_t i = 0; i < n; ++i) {
    const std::int32_t x = positions[2 * static_cast<std::ptrdiff_t>(i)];
    const std::int32_t y = positions[2 * static_cast<std::ptrdiff_t>(i) + 1];
    const MotionShift s =
        decode_motion_at(motion, cols, rows, f, x, y, width, height);
    const std::int64_t cx = shifted(x, s.dx);
    const std::int64_t cy = shifted(y, s.dy);
    if (cx < 0 || cx >= width || cy < 0 || cy >= height) continue;
    const FramePlanes& planes = frames[f];
    const std::uint8_t mR = windowMax(planes.r, width, height, cx, cy, r);
    const std::uint8_t mG = windowMax(planes.g, width, height, cx, cy, r);
    const std::uint8_t mB = windowMax(planes.b, width, height, cx, cy, r);
    if (mR < mG && mB <= mG) {
      ++votes[1];
    } else if (mR >= mG && mB <= mR) {
      ++votes[0];
    } else {
      ++votes[2];
    }
  }
  int winner = 0;
  for (int k = 1; k < 3; ++k) {
    if (votes[k] > votes[winner]) winner = k;
  }
  const int other1 = winner == 0 ? 1 : 0;
  const int other2 = winner == 2 ? 1 : 2;
  const int runnerUp = votes[other2] > votes[other1] ? other2 : other1;
  const std::int64_t positionsGiven = std::max<std::int32_t>(n, 1);
  if (confidence != nullptr) {
    *confidence = static_cast<std::int32_t>((votes[winner] - votes[runnerUp]) *
                                            100 / positionsGiven);
  }
  if (2 * votes[winner] < n) return -1;
  return winner;
}

void decode_colour_order(const FramePlanes* frames, const double* motion,
                         std::int32_t cols, std::int32_t rows,
                         const std::int32_t* positions, std::int32_t n,
                         const std::int32_t floodFrames[3], std::int32_t width,
                         std::int32_t height, std::int32_t r,
                         std::int32_t channelOrder[3],
                         std::int32_t* confidence) {
  channelOrder[0] = 0;
  channelOrder[1] = 1;
  channelOrder[2] = 2;
  if (confidence != nullptr) *confidence = 0;
  if (n < 1) return;
  std::int32_t dominant[3];
  std::int32_t lead[3];
  int seen = 0;
  for (int L = 0; L < 3; ++L) {
    dominant[L] =
        decode_dominant_channel(frames, floodFrames[L], positions, n, motion,
                                cols, rows, width, height, r, &lead[L]);
    if (dominant[L] < 0) return;
    seen |= 1 << dominant[L];
  }
  if (seen != 7) return;
  std::copy_n(dominant, 3, channelOrder);
  if (confidence != nullptr)
    *confidence = std::min({lead[0], lead[1], lead[2]});
}

}  // namespace nsc
