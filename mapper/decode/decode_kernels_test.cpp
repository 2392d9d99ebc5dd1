#include "decode/decode_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "decode/frame_planes.h"
#include "patterns/plan.h"

namespace nsc {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A frame set of `count` all-black frames that owns its planes.
class Frames {
 public:
  Frames(std::int32_t count, std::int32_t width, std::int32_t height)
      : width_(width),
        bytes_(static_cast<std::size_t>(count) * 3,
               Bytes(static_cast<std::size_t>(width) * height, 0)),
        planes_(static_cast<std::size_t>(count)) {
    for (std::int32_t f = 0; f < count; ++f) {
      planes_[f].width = width;
      planes_[f].height = height;
      planes_[f].r = bytes_[3 * f].data();
      planes_[f].g = bytes_[3 * f + 1].data();
      planes_[f].b = bytes_[3 * f + 2].data();
    }
  }

  void set(std::int32_t f, std::int32_t c, std::int32_t x, std::int32_t y,
           std::uint8_t v) {
    bytes_[3 * f + c][y * width_ + x] = v;
  }
  void fill(std::int32_t f, std::int32_t c, std::uint8_t v) {
    std::fill(bytes_[3 * f + c].begin(), bytes_[3 * f + c].end(), v);
  }
  const FramePlanes* planes() const { return planes_.data(); }
  const FramePlanes& operator[](std::int32_t f) const { return planes_[f]; }

 private:
  std::int32_t width_;
  std::vector<Bytes> bytes_;
  std::vector<FramePlanes> planes_;
};

// --- Motion lookup ---------------------------------------------------------

// A 4 x 4 grid for one frame whose cell k = row * 4 + col holds (k, -2k).
std::vector<double> gridField() {
  std::vector<double> field(2 * 16);
  for (int k = 0; k < 16; ++k) {
    field[2 * k] = k;
    field[2 * k + 1] = -2.0 * k;
  }
  return field;
}

TEST(DecodeKernelsMotion, GridLookup) {
  const std::vector<double> field = gridField();
  struct Case {
    const char* name;
    double x, y;
    std::int32_t width, height;
    double dx;
  };
  // 80 x 40 frame: cell centres at x = 10, 30, 50, 70 and y = 5, 15, 25, 35.
  const Case cases[] = {
      {"centre averages cells 5, 6, 9, 10", 40, 20, 80, 40,
       (5 + 6 + 9 + 10) / 4.0},
      {"top-left corner holds cell 0", 0, 0, 80, 40, 0},
      {"bottom-right corner holds cell 15", 80, 40, 80, 40, 15},
      {"cell centre is exact", 30, 15, 80, 40, 5},
      {"far outside holds the edge", -1e9, 1e300, 80, 40, 12},
      {"NaN reads the first cell", kNaN, kNaN, 80, 40, 0},
      {"zero width reads the first column", 1e6, 35, 0, 40, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MotionShift s =
        decode_motion_at(field.data(), 4, 4, 0, c.x, c.y, c.width, c.height);
    EXPECT_DOUBLE_EQ(s.dx, c.dx);
    EXPECT_DOUBLE_EQ(s.dy, -2.0 * c.dx);
  }
}

TEST(DecodeKernelsMotion, OnePairPerFrameAndSecondFrameOfGrid) {
  const std::vector<double> pairs = {1.5, -2.5, 3.0, 4.0};
  const MotionShift s = decode_motion_at(pairs.data(), 1, 1, 1, 9, 9, 10, 10);
  EXPECT_EQ(s.dx, 3.0);
  EXPECT_EQ(s.dy, 4.0);
  // A 2 x 1 grid of two frames: frame 1 starts at element 4.
  const std::vector<double> grid = {0, 0, 0, 0, 10, 1, 20, 2};
  const MotionShift mid =
      decode_motion_at(grid.data(), 2, 1, 1, 50, 7, 100, 10);
  EXPECT_DOUBLE_EQ(mid.dx, 15.0);
  EXPECT_DOUBLE_EQ(mid.dy, 1.5);
  const MotionShift none = decode_motion_at(nullptr, 4, 4, 3, 5, 5, 10, 10);
  EXPECT_EQ(none.dx, 0.0);
  EXPECT_EQ(none.dy, 0.0);
}

// --- Max-difference image --------------------------------------------------

TEST(DecodeKernelsMaxDifference, DarkerFramesGiveZero) {
  Frames frames(3, 4, 3);
  frames.fill(0, 1, 100);
  frames.fill(1, 1, 99);
  frames.fill(2, 1, 0);
  const double motion[6] = {};
  const std::int32_t list[] = {1, 2};
  Bytes out(12, 0xEE);
  decode_max_difference(frames.planes(), frames[0], motion, 1, 1, list, 2, 1, 4,
                        3, out.data());
  EXPECT_EQ(out, Bytes(12, 0));
}

TEST(DecodeKernelsMaxDifference, BestBrighteningOverListedFramesOnly) {
  Frames frames(4, 3, 1);
  frames.fill(0, 2, 10);
  frames.set(1, 2, 0, 0, 50);   // +40
  frames.set(2, 2, 0, 0, 30);   // +20, smaller: ignored
  frames.set(2, 2, 1, 0, 255);  // +245
  frames.set(3, 2, 2, 0, 200);  // not listed
  frames.set(1, 0, 2, 0, 200);  // another channel
  const double motion[8] = {};
  const std::int32_t list[] = {1, -1, 2};
  Bytes out(3, 0xEE);
  // Channel values above 2 read blue.
  decode_max_difference(frames.planes(), frames[0], motion, 1, 1, list, 3, 9, 3,
                        1, out.data());
  EXPECT_EQ(out, (Bytes{40, 245, 0}));
}

TEST(DecodeKernelsMaxDifference, ShiftLeavingTheFrameLeavesZero) {
  Frames frames(2, 4, 1);
  for (int x = 0; x < 4; ++x) frames.set(1, 0, x, 0, 100 + x);
  const std::int32_t list[] = {1};
  struct Case {
    const char* name;
    double dx;
    Bytes expected;
  };
  const Case cases[] = {
      {"no shift", 0.0, {100, 101, 102, 103}},
      {"+1.5 rounds to +2", 1.5, {102, 103, 0, 0}},
      {"-0.5 rounds to -1", -0.5, {0, 100, 101, 102}},
      {"+0.49 rounds to 0", 0.49, {100, 101, 102, 103}},
      {"huge shift", 1e300, {0, 0, 0, 0}},
      {"NaN shift", kNaN, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double motion[4] = {0, 0, c.dx, 0};
    Bytes out(4, 0xEE);
    decode_max_difference(frames.planes(), frames[0], motion, 1, 1, list, 1, 0,
                          4, 1, out.data());
    EXPECT_EQ(out, c.expected);
  }
}

TEST(DecodeKernelsMaxDifference, GridShiftsPerPixel) {
  // 4 x 1 frame, 2 x 1 grid: cell 0 (centre x = 1) shifts 0, cell 1
  // (centre x = 3) shifts +2; x = 2 interpolates to +1.
  Frames frames(2, 4, 1);
  for (int x = 0; x < 4; ++x) frames.set(1, 1, x, 0, 10 * (x + 1));
  const double motion[8] = {0, 0, 0, 0, 0, 0, 2, 0};
  const std::int32_t list[] = {1};
  Bytes out(4, 0xEE);
  decode_max_difference(frames.planes(), frames[0], motion, 2, 1, list, 1, 1, 4,
                        1, out.data());
  // x = 0: +0 (held); x = 1: +0; x = 2: +1 -> 40; x = 3: +2 -> outside.
  EXPECT_EQ(out, (Bytes{10, 20, 40, 0}));
}

// Several channels at once, built in bands of rows, give each channel the
// image it gets alone, under a grid and under one shift per frame; rows
// outside a band are left as they were.
TEST(DecodeKernelsMaxDifference, ChannelsAndRowBandsAsAlone) {
  constexpr std::int32_t kW = 23;
  constexpr std::int32_t kH = 17;
  Frames frames(4, kW, kH);
  for (std::int32_t f = 0; f < 4; ++f) {
    for (std::int32_t c = 0; c < 3; ++c) {
      for (std::int32_t y = 0; y < kH; ++y) {
        for (std::int32_t x = 0; x < kW; ++x) {
          frames.set(
              f, c, x, y,
              static_cast<std::uint8_t>(
                  (x * 37 + y * 11 + f * 53 + c * 71 + x * y * f) % 251));
        }
      }
    }
  }
  // A 3 x 2 grid that moves its cells apart by fractions of a pixel, and
  // one shift per frame.
  std::vector<double> grid(2 * 6 * 4);
  for (std::size_t i = 0; i < grid.size(); ++i) {
    grid[i] = std::fmod(static_cast<double>(i) * 0.77, 5.0) - 2.5;
  }
  const double single[8] = {0, 0, 1.5, -0.5, -2.5, 3.2, 0.4, -1.6};
  const struct {
    const char* name;
    const double* field;
    std::int32_t cols;
    std::int32_t rows;
  } fields[] = {{"grid", grid.data(), 3, 2}, {"one shift", single, 1, 1}};
  const std::int32_t list[] = {1, -1, 2, 3};
  const std::int32_t channels[] = {2, 0, 1};
  for (const auto& field : fields) {
    SCOPED_TRACE(field.name);
    std::vector<Bytes> alone(3, Bytes(kW * kH));
    for (std::int32_t k = 0; k < 3; ++k) {
      decode_max_difference(frames.planes(), frames[0], field.field, field.cols,
                            field.rows, list, 4, channels[k], kW, kH,
                            alone[k].data());
    }
    std::vector<Bytes> together(3, Bytes(kW * kH, 0xEE));
    std::uint8_t* out[3] = {together[0].data(), together[1].data(),
                            together[2].data()};
    for (const auto& [begin, end] :
         {std::pair{-3, 5}, std::pair{5, 6}, std::pair{6, 6}, {6, 40}}) {
      decode_max_differences(frames.planes(), frames[0], field.field,
                             field.cols, field.rows, list, 4, channels, 3, kW,
                             kH, begin, end, out);
    }
    EXPECT_EQ(together, alone);
    Bytes band(kW * kH, 0xEE);
    std::uint8_t* one[1] = {band.data()};
    decode_max_differences(frames.planes(), frames[0], field.field, field.cols,
                           field.rows, list, 4, channels, 1, kW, kH, 4, 9, one);
    for (std::int32_t y = 0; y < kH; ++y) {
      for (std::int32_t x = 0; x < kW; ++x) {
        const std::size_t i = static_cast<std::size_t>(y * kW + x);
        EXPECT_EQ(band[i], y >= 4 && y < 9 ? alone[0][i] : 0xEE)
            << x << ", " << y;
      }
    }
  }
}

// Under a grid whose shifts cross many halfway points, some of them exactly
// at a cell centre, and across a wide frame, every pixel reads the frame
// where decode_motion_at, rounded halves away from zero, puts it.
TEST(DecodeKernelsMaxDifference, GridShiftsAsTheLookupRoundsThem) {
  constexpr std::int32_t kW = 301;
  constexpr std::int32_t kH = 37;
  constexpr std::int32_t kCount = 3;
  Frames frames(kCount, kW, kH);
  for (std::int32_t f = 0; f < kCount; ++f) {
    for (std::int32_t y = 0; y < kH; ++y) {
      for (std::int32_t x = 0; x < kW; ++x) {
        frames.set(f, 1, x, y,
                   static_cast<std::uint8_t>(
                       (x * 29 + y * 13 + f * 7 + x * y * (f + 1)) % 241));
      }
    }
  }
  // 4 x 3 cells per frame: frame 1 spreads its cells over many pixels, so
  // a row crosses many halfway points; frame 2 holds halves exactly.
  std::vector<double> field(2 * 12 * kCount, 0.0);
  for (std::int32_t k = 0; k < 12; ++k) {
    field[2 * (12 + k)] = -9.3 + 2.71 * k;
    field[2 * (12 + k) + 1] = 3.9 - 0.83 * k;
    field[2 * (24 + k)] = k % 2 == 0 ? 0.5 : -1.5;
    field[2 * (24 + k) + 1] = k % 3 == 0 ? -0.5 : 2.5;
  }
  const std::int32_t list[] = {1, 2};
  Bytes out(kW * kH, 0xEE);
  decode_max_difference(frames.planes(), frames[0], field.data(), 4, 3, list, 2,
                        1, kW, kH, out.data());
  const Bytes& base = Bytes(frames[0].g, frames[0].g + kW * kH);
  for (std::int32_t y = 0; y < kH; ++y) {
    for (std::int32_t x = 0; x < kW; ++x) {
      int best = 0;
      for (std::int32_t f : list) {
        const MotionShift s =
            decode_motion_at(field.data(), 4, 3, f, x, y, kW, kH);
        const auto sx = static_cast<std::int64_t>(x + std::round(s.dx));
        const auto sy = static_cast<std::int64_t>(y + std::round(s.dy));
        if (sx < 0 || sx >= kW || sy < 0 || sy >= kH) continue;
        best = std::max(best, frames[f].g[sy * kW + sx] - base[y * kW + x]);
      }
      ASSERT_EQ(out[static_cast<std::size_t>(y * kW + x)], best)
          << x << ", " << y;
    }
  }
}

// --- Dilation and peaks ----------------------------------------------------

TEST(DecodeKernelsDilate, SquareClippedAtTheBorder) {
  const Bytes in = {0, 0, 0, 0,  //
                    0, 0, 0, 9,  //
                    5, 0, 0, 0};
  struct Case {
    std::int32_t r;
    Bytes expected;
  };
  const Case cases[] = {
      {0, in},
      {1, {0, 0, 9, 9, 5, 5, 9, 9, 5, 5, 9, 9}},
      {-3, in},
      {100, Bytes(12, 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.r);
    Bytes out(12, 0xEE);
    EXPECT_TRUE(decode_dilate(in.data(), out.data(), 4, 3, c.r));
    EXPECT_EQ(out, c.expected);
  }
}

// Windows built by doubling, on images of every shape against the maximum
// taken pixel by pixel: sizes that are and are not powers of two, radii
// past the image, one-pixel rows and columns.
TEST(DecodeKernelsDilate, SameAsTheWindowMaximumOnRandomImages) {
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 24;
  };
  const std::int32_t sizes[][2] = {{1, 1},  {1, 17},  {23, 1}, {8, 8},
                                   {31, 9}, {40, 30}, {64, 3}};
  for (const auto& size : sizes) {
    const std::int32_t w = size[0];
    const std::int32_t h = size[1];
    Bytes in(static_cast<std::size_t>(w * h));
    // Sparse bright pixels over a dim ground, as the difference images.
    for (std::uint8_t& v : in) {
      v = static_cast<std::uint8_t>(next() < 16 ? 128 + next() / 2
                                                : next() / 16);
    }
    for (const std::int32_t r : {0, 1, 2, 3, 6, 7, 16, 45}) {
      SCOPED_TRACE(testing::Message() << w << " x " << h << ", radius " << r);
      Bytes out(in.size(), 0xEE);
      ASSERT_TRUE(decode_dilate(in.data(), out.data(), w, h, r));
      for (std::int32_t y = 0; y < h; ++y) {
        for (std::int32_t x = 0; x < w; ++x) {
          std::uint8_t best = 0;
          for (std::int32_t v = std::max(y - r, 0); v <= std::min(y + r, h - 1);
               ++v) {
            for (std::int32_t u = std::max(x - r, 0);
                 u <= std::min(x + r, w - 1); ++u) {
              best = std::max(best, in[static_cast<std::size_t>(v * w + u)]);
            }
          }
          ASSERT_EQ(out[static_cast<std::size_t>(y * w + x)], best)
              << x << ", " << y;
        }
      }
    }
  }
}

std::vector<Peak> findPeaks(const Bytes& image, std::int32_t width,
                            std::int32_t height, std::int32_t r,
                            std::uint8_t threshold, std::int32_t maxPeaks,
                            std::int32_t capacity = 64) {
  std::vector<Peak> out(static_cast<std::size_t>(capacity));
  const std::int32_t n =
      decode_find_peaks(image.data(), width, height, r, threshold, maxPeaks,
                        out.data(), capacity);
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

std::string describe(const std::vector<Peak>& peaks) {
  std::string text;
  for (const Peak& p : peaks) {
    text += "(" + std::to_string(p.x) + "," + std::to_string(p.y) +
            ")=" + std::to_string(p.value) + " ";
  }
  return text;
}

TEST(DecodeKernelsPeaks, FlatTopsThresholdsAndLimits) {
  // 6 x 4: a flat top of four 50s, a lone 80 and a lone 50 farther away.
  const Bytes image = {0,  50, 50, 0, 0, 0,   //
                       0,  50, 50, 0, 0, 80,  //
                       0,  0,  0,  0, 0, 0,   //
                       50, 0,  0,  0, 0, 0};
  struct Case {
    const char* name;
    std::int32_t r;
    std::uint8_t threshold;
    std::int32_t maxPeaks;
    std::int32_t capacity;
    std::string expected;
  };
  const Case cases[] = {
      {"flat top gives four peaks, ties in scan order", 1, 50, 100, 64,
       "(5,1)=80 (1,0)=50 (2,0)=50 (1,1)=50 (2,1)=50 (0,3)=50 "},
      {"one below the threshold gives none of the 50s", 1, 51, 100, 64,
       "(5,1)=80 "},
      {"maxPeaks keeps the highest, then scan order", 1, 50, 3, 64,
       "(5,1)=80 (1,0)=50 (2,0)=50 "},
      {"capacity limits too", 1, 50, 100, 2, "(5,1)=80 (1,0)=50 "},
      {"maxPeaks 0 writes nothing", 1, 0, 0, 64, ""},
      {"a large radius leaves the global maximum", 6, 1, 100, 64, "(5,1)=80 "},
      {"radius 0: every pixel reaching the threshold", 0, 80, 100, 64,
       "(5,1)=80 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(findPeaks(image, 6, 4, c.r, c.threshold, c.maxPeaks,
                                 c.capacity)),
              c.expected);
  }
}

TEST(DecodeKernelsPeaks, EmptyImageIsNotRead) {
  Peak out[4];
  EXPECT_EQ(decode_find_peaks(nullptr, 0, 5, 6, 0, 10, out, 4), 0);
  EXPECT_EQ(decode_find_peaks(nullptr, 5, -1, 6, 0, 10, out, 4), 0);
}

// --- Subpixel centroid -----------------------------------------------------

TEST(DecodeKernelsCentroid, Windows) {
  Bytes image(7 * 7, 20);
  struct Case {
    const char* name;
    std::int32_t bx, by;  // bright pixel, or -1
    std::int32_t x, y;
    double ex, ey;
  };
  const Case cases[] = {
      {"flat window returns the integer position", -1, -1, 3, 3, 3, 3},
      {"one bright pixel returns its coordinates", 4, 2, 3, 3, 4, 2},
      {"border window clipped", 0, 1, 0, 0, 0, 1},
      {"window outside the image", 4, 2, 100, -50, 100, -50},
      {"extreme position", 4, 2, std::numeric_limits<std::int32_t>::max(),
       std::numeric_limits<std::int32_t>::min(),
       std::numeric_limits<std::int32_t>::max(),
       std::numeric_limits<std::int32_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes img = image;
    if (c.bx >= 0) img[c.by * 7 + c.bx] = 200;
    const SubpixelPoint p =
        decode_subpixel_centroid(img.data(), 7, 7, c.x, c.y);
    EXPECT_DOUBLE_EQ(p.x, c.ex);
    EXPECT_DOUBLE_EQ(p.y, c.ey);
  }
}

TEST(DecodeKernelsCentroid, WeightsAboveTheBackground) {
  Bytes image(5 * 5, 10);
  image[2 * 5 + 2] = 40;  // weight 30 at (2, 2)
  image[2 * 5 + 3] = 20;  // weight 10 at (3, 2)
  const SubpixelPoint p = decode_subpixel_centroid(image.data(), 5, 5, 2, 2);
  EXPECT_DOUBLE_EQ(p.x, (2 * 30 + 3 * 10) / 40.0);
  EXPECT_DOUBLE_EQ(p.y, 2.0);
}

// --- Code reading ----------------------------------------------------------

// Frame tables of B bits and P passes in the plan's frame order, with
// optional parity frames.
struct Schedule {
  Schedule(std::int32_t bits, std::int32_t passes, bool withParity)
      : positive(bits * passes), negative(bits * passes) {
    for (std::int32_t p = 0; p < passes; ++p) {
      for (std::int32_t b = 0; b < bits; ++b) {
        positive[b * passes + p] = 4 + 2 * bits * p + 2 * b;
        negative[b * passes + p] = 5 + 2 * bits * p + 2 * b;
      }
      parity.push_back(4 + 2 * bits * passes + 2 * p);
      parityInverse.push_back(5 + 2 * bits * passes + 2 * p);
    }
    schedule.bitCount = bits;
    schedule.passCount = passes;
    schedule.positive = positive.data();
    schedule.negative = negative.data();
    if (withParity) {
      schedule.parity = parity.data();
      schedule.parityInverse = parityInverse.data();
    }
  }
  std::int32_t frameCount() const {
    return (2 * schedule.bitCount + 2) * schedule.passCount + 4;
  }
  std::vector<std::int32_t> positive, negative, parity, parityInverse;
  PatternSchedule schedule;
};

struct Reading {
  std::int32_t id = -1;
  std::int32_t margin = -1;
  std::int32_t parity = -1;
  std::vector<std::int32_t> sums;
};

Reading readCode(const Frames& frames, const Schedule& s, std::int32_t x,
                 std::int32_t y, std::int32_t c, std::int32_t r = 1,
                 const double* motion = nullptr,
                 const std::int32_t* passChannels = nullptr) {
  Reading out;
  out.sums.assign(2 * static_cast<std::size_t>(s.schedule.bitCount), -1);
  out.id = decode_led_code(frames.planes(), s.schedule, motion, 1, 1, 8, 8, x,
                           y, c, r, passChannels, &out.margin, &out.parity,
                           out.sums.data());
  return out;
}

TEST(DecodeKernelsCode, GrayToBinary) {
  struct Case {
    std::uint32_t gray;
    std::int32_t id;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{3, 2}, Case{2, 3},
                        Case{6, 4}, Case{7, 5}}) {
    SCOPED_TRACE(c.gray);
    Schedule s(3, 1, false);
    Frames frames(s.frameCount(), 8, 8);
    for (std::int32_t b = 0; b < 3; ++b) {
      const bool set = (c.gray >> b) & 1u;
      frames.set(set ? s.positive[b] : s.negative[b], 1, 4, 4, 100);
    }
    const Reading reading = readCode(frames, s, 4, 4, 1);
    EXPECT_EQ(reading.id, c.id);
    EXPECT_EQ(reading.margin, 300);
    EXPECT_EQ(reading.parity, kParityNone);
  }
}

TEST(DecodeKernelsCode, SamplingWindowAndMotion) {
  Schedule s(1, 1, false);
  Frames frames(s.frameCount(), 8, 8);
  frames.set(s.positive[0], 2, 1, 1, 90);  // inside (0, 0)'s radius-1 window
  frames.set(s.negative[0], 2, 3, 0, 70);  // outside it
  struct Case {
    const char* name;
    std::int32_t x, y;
    double dx;
    std::int32_t id, sumPos, sumNeg;
  };
  const Case cases[] = {
      {"corner window clipped to the image", 0, 0, 0.0, 1, 90, 0},
      {"shift moves the window onto the inverse", 0, 0, 2.5, 0, 0, 70},
      {"window wholly outside samples 0", 0, 0, -2.0, 0, 0, 0},
      {"NaN shift samples 0", 0, 0, kNaN, 0, 0, 0},
      {"huge shift samples 0", 0, 0, -1e300, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> motion(2 * s.frameCount(), 0.0);
    for (std::size_t k = 0; k < motion.size(); k += 2) motion[k] = c.dx;
    const Reading reading = readCode(frames, s, c.x, c.y, 2, 1, motion.data());
    EXPECT_EQ(reading.id, c.id);
    EXPECT_EQ(reading.sums, (std::vector<std::int32_t>{c.sumPos, c.sumNeg}));
  }
}

TEST(DecodeKernelsCode, AbsentFramesContributeNothing) {
  Schedule s(2, 1, false);
  Frames frames(s.frameCount(), 8, 8);
  frames.set(s.positive[0], 0, 2, 2, 60);
  frames.set(s.negative[1], 0, 2, 2, 80);  // its bit's frames go absent
  s.positive[1] = -1;
  s.negative[1] = -1;
  const Reading reading = readCode(frames, s, 2, 2, 0);
  EXPECT_EQ(reading.id, 1);
  EXPECT_EQ(reading.margin, 60);
  EXPECT_EQ(reading.sums, (std::vector<std::int32_t>{60, 0, 0, 0}));
}

TEST(DecodeKernelsCode, ParityRepairAtTheLimit) {
  // Three bits reading g = 011 (even parity) with bits 0 and 1 at a
  // difference of 100; the parity frames measure odd parity with difference
  // `parity`.
  struct Case {
    const char* name;
    std::uint8_t bit0Neg, bit2Neg, parity;
    bool parityInverseAbsent;
    std::int32_t id, status, margin;
    std::vector<std::int32_t> sums;
  };
  const Case cases[] = {
      {"weakest difference equal to parity: flipped",
       0,
       40,
       40,
       false,
       5,  // g = 111
       kParityDisagreed,
       240 + 40,
       {100, 0, 100, 0, 40, 0}},
      {"weakest difference one more: kept",
       0,
       40,
       39,
       false,
       2,
       kParityDisagreed,
       240 + 39,
       {100, 0, 100, 0, 0, 40}},
      {"equal weakest bits: the lowest is flipped",
       60,
       40,
       40,
       false,
       3,  // g = 010
       kParityDisagreed,
       180 + 40,
       {60, 100, 100, 0, 0, 40}},
      {"no complete parity pair: no check",
       0,
       40,
       40,
       true,
       2,
       kParityNone,
       240,
       {100, 0, 100, 0, 0, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule s(3, 1, true);
    Frames frames(s.frameCount(), 8, 8);
    frames.set(s.positive[0], 1, 5, 5, 100);
    frames.set(s.negative[0], 1, 5, 5, c.bit0Neg);
    frames.set(s.positive[1], 1, 5, 5, 100);
    frames.set(s.negative[2], 1, 5, 5, c.bit2Neg);
    frames.set(s.parity[0], 1, 5, 5, c.parity);
    if (c.parityInverseAbsent) s.parityInverse[0] = -1;
    const Reading reading = readCode(frames, s, 5, 5, 1);
    EXPECT_EQ(reading.id, c.id);
    EXPECT_EQ(reading.parity, c.status);
    EXPECT_EQ(reading.margin, c.margin);
    EXPECT_EQ(reading.sums, c.sums);
  }
}

TEST(DecodeKernelsCode, ParitySettlesOneWeakBitOnly) {
  // Four bits reading g = 0110 (id 4, even parity) at a difference of 100,
  // but for the listed bits: a second pixel of the colour, lit where the
  // first is dark, fills their dark frames to `fill`. Below a quarter of
  // the strongest difference a bit is weak. The parity frames measure even
  // parity with `parityPos` and `parityNeg`.
  struct Case {
    const char* name;
    std::vector<std::int32_t> filled;
    std::uint8_t fill, parityPos, parityNeg;
    std::int32_t status;
    std::uint32_t weak;
  };
  const Case cases[] = {
      {"no weak bit", {}, 0, 0, 100, kParityAgreed, 0},
      {"one weak bit: the parity settles it",
       {0},
       95,
       0,
       100,
       kParityAgreed,
       1},
      {"two weak bits: a guess", {0, 1}, 95, 0, 100, kParityUnsure, 3},
      {"at a quarter of the strongest two bits are firm",
       {0, 1},
       75,
       0,
       100,
       kParityAgreed,
       0},
      {"just below a quarter they are weak",
       {0, 1},
       76,
       0,
       100,
       kParityUnsure,
       3},
      {"a weak bit and a weak parity: a guess",
       {3},
       95,
       90,
       100,
       kParityUnsure,
       8},
      {"a weak parity alone still checks", {}, 0, 98, 100, kParityAgreed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule s(4, 1, true);
    Frames frames(s.frameCount(), 8, 8);
    const std::uint32_t gray = 6;
    for (std::int32_t b = 0; b < 4; ++b) {
      const bool set = (gray >> b) & 1u;
      const bool filled =
          std::find(c.filled.begin(), c.filled.end(), b) != c.filled.end();
      frames.set(set ? s.positive[b] : s.negative[b], 2, 4, 4, 100);
      frames.set(set ? s.negative[b] : s.positive[b], 2, 4, 4,
                 filled ? c.fill : 0);
    }
    frames.set(s.parity[0], 2, 4, 4, c.parityPos);
    frames.set(s.parityInverse[0], 2, 4, 4, c.parityNeg);
    const Reading reading = readCode(frames, s, 4, 4, 2);
    EXPECT_EQ(reading.id, 4);
    EXPECT_EQ(reading.parity, c.status);
    EXPECT_EQ(decode_weak_bits(reading.sums.data(), 4), c.weak);
  }
  EXPECT_EQ(decode_weak_bits(nullptr, 0), 0u);
}

TEST(DecodeKernelsCode, ParityAgreesAndZeroBits) {
  Schedule s(2, 1, true);
  Frames frames(s.frameCount(), 8, 8);
  frames.set(s.positive[0], 0, 3, 3, 50);  // g = 01, odd
  frames.set(s.parity[0], 0, 3, 3, 30);
  Reading reading = readCode(frames, s, 3, 3, 0);
  EXPECT_EQ(reading.id, 1);
  EXPECT_EQ(reading.parity, kParityAgreed);
  EXPECT_EQ(reading.margin, 80);

  // No bits: an odd measured parity disagrees with the empty code's even
  // parity, but nothing can be flipped.
  Schedule none(0, 1, true);
  Frames dark(none.frameCount(), 8, 8);
  dark.set(none.parity[0], 0, 3, 3, 30);
  reading = readCode(dark, none, 3, 3, 0);
  EXPECT_EQ(reading.id, 0);
  EXPECT_EQ(reading.parity, kParityDisagreed);
  EXPECT_EQ(reading.margin, 30);
}

TEST(DecodeKernelsCode, PerPassChannels) {
  // Two passes of one bit: pass 0 lit in red, pass 1 in blue.
  Schedule s(1, 2, false);
  Frames frames(s.frameCount(), 8, 8);
  frames.set(s.positive[0], 0, 4, 4, 70);
  frames.set(s.positive[1], 2, 4, 4, 50);
  frames.set(s.negative[1], 0, 4, 4, 200);  // red in pass 1: not read
  const std::int32_t channels[] = {0, 2};
  Reading reading = readCode(frames, s, 4, 4, 1, 1, nullptr, channels);
  EXPECT_EQ(reading.id, 1);
  EXPECT_EQ(reading.sums, (std::vector<std::int32_t>{120, 0}));
  // Without per-pass channels every pass reads channel c.
  reading = readCode(frames, s, 4, 4, 0);
  EXPECT_EQ(reading.id, 0);
  EXPECT_EQ(reading.sums, (std::vector<std::int32_t>{70, 200}));
}

TEST(DecodeKernelsCode, OptionalOutputsMayBeAbsent) {
  Schedule s(1, 1, true);
  Frames frames(s.frameCount(), 8, 8);
  frames.set(s.positive[0], 0, 1, 1, 9);
  EXPECT_EQ(decode_led_code(frames.planes(), s.schedule, nullptr, 1, 1, 8, 8, 1,
                            1, 0, 2, nullptr, nullptr, nullptr, nullptr),
            1);
}

// --- Centre from the code's frames ---------------------------------------

// A scene of one pixel read as `id` over 4 bits and two passes on a 24 x 24
// picture: the pixel lights in the frames its code selects, drawn as a
// Gaussian spot where the camera saw it in that frame, on a background with
// a little deterministic noise.
struct CodeScene {
  static constexpr std::int32_t kSize = 24;
  CodeScene(std::int32_t id, double x, double y)
      : s(4, 2, false),
        frames(s.frameCount(), kSize, kSize),
        id(id),
        x(x),
        y(y),
        motion(2 * static_cast<std::size_t>(s.frameCount()), 0.0) {}

  // Frame f moved by (dx, dy): the spot sits there, and the motion field
  // says so.
  void move(std::int32_t f, double dx, double dy) {
    motion[2 * f] = dx;
    motion[2 * f + 1] = dy;
  }
  // Paints every frame: the spot in the lit frames of each pass in that
  // pass's channel, noise of +-3 around 20 everywhere.
  void paint(const std::int32_t channels[2]) {
    std::uint32_t seed = 12345;
    const std::uint32_t gray = static_cast<std::uint32_t>(id ^ (id >> 1));
    for (std::int32_t f = 0; f < s.frameCount(); ++f) {
      std::int32_t litIn = -1;
      for (std::int32_t b = 0; b < 4; ++b) {
        for (std::int32_t p = 0; p < 2; ++p) {
          const bool lit = (gray >> b) & 1u;
          if ((lit ? s.positive : s.negative)[b * 2 + p] == f) {
            litIn = channels[p];
          }
        }
      }
      for (std::int32_t c = 0; c < 3; ++c) {
        for (std::int32_t v = 0; v < kSize; ++v) {
          for (std::int32_t u = 0; u < kSize; ++u) {
            seed = seed * 1664525u + 1013904223u;
            double value = 20.0 + static_cast<double>(seed >> 29) - 3.5;
            if (c == litIn) {
              // The picture pixel this output pixel was taken from, in
              // output pixels.
              const double pu = scale * std::floor(u / scale);
              const double pv = scale * std::floor(v / scale);
              const double ex = (pu - (x + motion[2 * f])) / scale;
              const double ey = (pv - (y + motion[2 * f + 1])) / scale;
              value += 150.0 * std::exp(-(ex * ex + ey * ey) / (2 * 1.2 * 1.2));
            }
            frames.set(
                f, c, u, v,
                static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0)));
          }
        }
      }
    }
  }
  SubpixelPoint centre(std::int32_t c, const std::int32_t* passChannels) const {
    return decode_code_centroid(frames.planes(), s.schedule, motion.data(), 1,
                                1, kSize, kSize,
                                static_cast<std::int32_t>(std::lround(x)),
                                static_cast<std::int32_t>(std::lround(y)), id,
                                c, passChannels, scale < 1.0 ? scale : 0.0);
  }

  Schedule s;
  Frames frames;
  std::int32_t id;
  double x, y;  // where the pixel lies, in output pixels
  std::vector<double> motion;
  // Output pixel v shows picture pixel trunc(v / scale): the picture was
  // reduced by nearest neighbour (1: the camera's own picture).
  double scale = 1.0;
};

TEST(DecodeKernelsCodeCentroid, FindsThePixelWhereTheCameraMoved) {
  struct Case {
    const char* name;
    double stepX, stepY;  // each frame's shift grows by this much
    double shake;         // and alternates by this much
  };
  const Case cases[] = {
      {"still camera", 0.0, 0.0, 0.0},
      {"steady drift, subpixel steps", 0.13, -0.07, 0.0},
      {"shake of a pixel either way", 0.0, 0.0, 1.0},
  };
  const std::int32_t sameChannel[] = {1, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeScene scene(11, 11.3, 12.6);
    for (std::int32_t f = 0; f < scene.s.frameCount(); ++f) {
      const double shake = (f % 2 == 0 ? 1.0 : -1.0) * c.shake;
      scene.move(f, c.stepX * f + shake, c.stepY * f - shake);
    }
    scene.paint(sameChannel);
    const SubpixelPoint p = scene.centre(1, nullptr);
    EXPECT_NEAR(p.x, 11.3, 0.08);
    EXPECT_NEAR(p.y, 12.6, 0.08);
  }
}

// A reduction that takes every output pixel from the picture pixel at or
// before it shows each light late by the phase of the reduction at its
// place; the centre counts every sample where its light was seen.
TEST(DecodeKernelsCodeCentroid, PicturesReducedByNearestNeighbour) {
  const std::int32_t sameChannel[] = {2, 2};
  for (const double scale : {0.8, 2.0 / 3.0, 0.5333}) {
    for (const double x : {9.0, 9.25, 9.5, 9.75}) {
      SCOPED_TRACE(testing::Message() << "scale " << scale << ", x " << x);
      CodeScene scene(6, x, 11.1);
      scene.scale = scale;
      scene.paint(sameChannel);
      const SubpixelPoint p = scene.centre(2, nullptr);
      EXPECT_NEAR(p.x, x, 0.1);
      EXPECT_NEAR(p.y, 11.1, 0.1);
    }
  }
}

TEST(DecodeKernelsCodeCentroid, AGlintInOneFrameBarelyMovesTheCentre) {
  CodeScene scene(5, 10.4, 9.7);
  const std::int32_t sameChannel[] = {0, 0};
  scene.paint(sameChannel);
  // A reflection two pixels to the right in one lit frame: a maximum over
  // the frames would keep all of it.
  const std::uint32_t gray = 5 ^ (5 >> 1);
  ASSERT_TRUE(gray & 1u);
  scene.frames.set(scene.s.positive[0], 0, 12, 10, 200);
  const SubpixelPoint p = scene.centre(0, nullptr);
  EXPECT_NEAR(p.x, 10.4, 0.08);
  EXPECT_NEAR(p.y, 9.7, 0.08);
}

TEST(DecodeKernelsCodeCentroid, EachPassInItsOwnChannel) {
  CodeScene scene(9, 8.8, 14.2);
  const std::int32_t channels[] = {0, 2};
  scene.paint(channels);
  const SubpixelPoint p = scene.centre(0, channels);
  EXPECT_NEAR(p.x, 8.8, 0.08);
  EXPECT_NEAR(p.y, 14.2, 0.08);
}

TEST(DecodeKernelsCodeCentroid, NothingToMeasureKeepsThePeak) {
  const std::int32_t sameChannel[] = {1, 1};
  {
    SCOPED_TRACE("no light in the window");
    CodeScene scene(3, 6.0, 6.0);
    const SubpixelPoint p = scene.centre(1, nullptr);
    EXPECT_EQ(p.x, 6.0);
    EXPECT_EQ(p.y, 6.0);
  }
  {
    SCOPED_TRACE("no bit has both of its frames");
    CodeScene scene(3, 6.4, 6.4);
    scene.paint(sameChannel);
    std::fill(scene.s.negative.begin(), scene.s.negative.end(), -1);
    const SubpixelPoint p = scene.centre(1, nullptr);
    EXPECT_EQ(p.x, 6.0);
    EXPECT_EQ(p.y, 6.0);
  }
}

// --- Dominant channel and colour order -------------------------------------

TEST(DecodeKernelsDominant, VotesAndTies) {
  struct Case {
    std::uint8_t r, g, b;
    std::int32_t channel;
  };
  const Case cases[] = {
      {200, 200, 10, 0}, {10, 200, 200, 1}, {200, 10, 200, 0},
      {50, 50, 50, 0},   {10, 20, 30, 2},   {10, 30, 20, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << int{c.r} << " " << int{c.g} << " " << int{c.b});
    Frames frames(1, 8, 8);
    // Maxima one pixel away from the position, inside its radius-1 window.
    frames.set(0, 0, 3, 2, c.r);
    frames.set(0, 1, 2, 3, c.g);
    frames.set(0, 2, 3, 3, c.b);
    const std::int32_t position[] = {2, 2};
    std::int32_t confidence = -1;
    EXPECT_EQ(decode_dominant_channel(frames.planes(), 0, position, 1, nullptr,
                                      1, 1, 8, 8, 1, &confidence),
              c.channel);
    EXPECT_EQ(confidence, 100);
  }
}

TEST(DecodeKernelsDominant, ConfidenceCountsPositionsWithoutVote) {
  Frames frames(2, 16, 1);
  // Positions x = 0..9: x < 5 green, 5..7 red, 8 and 9 shifted out.
  std::vector<std::int32_t> positions;
  for (std::int32_t x = 0; x < 10; ++x) {
    positions.push_back(x);
    positions.push_back(0);
    frames.set(1, x < 5 ? 1 : 0, x, 0, 100);
  }
  // A 16-column grid: the cells of x = 8 and 9 shift by -20.
  std::vector<double> motion(2 * 16 * 2, 0.0);
  motion[2 * (16 + 8)] = -20;
  motion[2 * (16 + 9)] = -20;
  std::int32_t confidence = -1;
  EXPECT_EQ(
      decode_dominant_channel(frames.planes(), 1, positions.data(), 10,
                              motion.data(), 16, 1, 16, 1, 0, &confidence),
      1);
  EXPECT_EQ(confidence, 20);

  // Four green votes out of ten is below half.
  positions[0] = 15;  // dark: votes red
  EXPECT_EQ(
      decode_dominant_channel(frames.planes(), 1, positions.data(), 10,
                              motion.data(), 16, 1, 16, 1, 0, &confidence),
      -1);
  EXPECT_EQ(confidence, 0);  // 4 green against 4 red

  EXPECT_EQ(
      decode_dominant_channel(frames.planes(), -1, positions.data(), 10,
                              motion.data(), 16, 1, 16, 1, 0, &confidence),
      -1);
  EXPECT_EQ(confidence, 0);
}

TEST(DecodeKernelsColourOrder, PermutationsOnly) {
  // Frames 1, 2, 3 are floods; `lit` names the camera channel each shows.
  struct Case {
    const char* name;
    std::int32_t lit[3];
    std::int32_t flood[3];
    std::int32_t n;
    std::int32_t order[3];
    std::int32_t confidence;
  };
  const Case cases[] = {
      {"permuted camera", {2, 0, 1}, {1, 2, 3}, 2, {2, 0, 1}, 100},
      {"identity", {0, 1, 2}, {1, 2, 3}, 2, {0, 1, 2}, 100},
      {"two floods on one channel", {1, 1, 2}, {1, 2, 3}, 2, {0, 1, 2}, 0},
      {"missing flood frame", {2, 0, 1}, {1, -1, 3}, 2, {0, 1, 2}, 0},
      {"no positions", {2, 0, 1}, {1, 2, 3}, 0, {0, 1, 2}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frames frames(4, 4, 4);
    for (int L = 0; L < 3; ++L) frames.fill(1 + L, c.lit[L], 120);
    const std::int32_t positions[] = {1, 1, 2, 3};
    std::int32_t order[3] = {-9, -9, -9};
    std::int32_t confidence = -9;
    decode_colour_order(frames.planes(), nullptr, 1, 1, positions, c.n, c.flood,
                        4, 4, 2, order, &confidence);
    EXPECT_EQ(std::vector<std::int32_t>(order, order + 3),
              std::vector<std::int32_t>(c.order, c.order + 3));
    EXPECT_EQ(confidence, c.confidence);
  }
}

}  // namespace
}  // namespace nsc
