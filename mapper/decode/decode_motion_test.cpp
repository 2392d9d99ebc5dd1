#include "decode/decode_motion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "decode/frame_planes.h"
#include "patterns/plan.h"
#include "sim/rig/led_world.h"
#include "sim/rig/scan_render.h"

namespace nsc {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A deterministic texture with structure at several scales, so that every
// shift but the true one compares unlike content.
std::uint8_t texture(std::int64_t x, std::int64_t y) {
  std::uint32_t h = static_cast<std::uint32_t>(x * 73856093) ^
                    static_cast<std::uint32_t>(y * 19349663);
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<std::uint8_t>(40 + (h & 0x7f));
}

// The texture seen by a camera that moved so content of (x, y) lies at
// (x + dx, y + dy).
Bytes shiftedImage(std::int32_t w, std::int32_t h, std::int32_t dx,
                   std::int32_t dy) {
  Bytes out(static_cast<std::size_t>(w) * h);
  for (std::int32_t y = 0; y < h; ++y) {
    for (std::int32_t x = 0; x < w; ++x) {
      out[static_cast<std::size_t>(y) * w + x] = texture(x - dx, y - dy);
    }
  }
  return out;
}

TEST(MotionDownsample, SizesAndBlockMaxima) {
  struct Case {
    std::int32_t w, h, cols, rows;
  };
  // 1920 x 1080 by 4, and a frame narrower than the block (one column).
  for (const Case c : {Case{1920, 1080, 480, 270}, Case{3, 8, 1, 2}}) {
    Bytes r(static_cast<std::size_t>(c.w) * c.h, 1);
    Bytes g(r.size(), 2);
    Bytes b(r.size(), 3);
    // One bright green byte in the last block.
    g[r.size() - 1] = 250;
    FramePlanes f{c.w, c.h, r.data(), g.data(), b.data()};
    Bytes out(static_cast<std::size_t>(c.cols) * c.rows, 0);
    decode_downsample_max(f, c.cols, c.rows, out.data());
    for (std::size_t i = 0; i + 1 < out.size(); ++i) ASSERT_EQ(out[i], 3);
    EXPECT_EQ(out.back(), 250);
  }
}

TEST(MotionMaxBytes, ByteWiseMaximum) {
  const Bytes a{0, 9, 200, 255};
  const Bytes b{1, 3, 201, 0};
  Bytes out(4);
  decode_max_bytes(a.data(), b.data(), 4, out.data());
  EXPECT_EQ(out, (Bytes{1, 9, 201, 255}));
}

TEST(MotionSad, LimitStopsOnRowBoundary) {
  // Every pixel differs by 1; rows are 4 wide.
  const Bytes ref(16, 10);
  const Bytes mov(16, 11);
  struct Case {
    std::int32_t dx, dy;
    std::uint64_t limit, expected;
  };
  const Case cases[] = {
      {0, 0, 1000, 16},  // exact below the limit
      {0, 0, 0, 4},      // limit 0: back after the first row
      {0, 0, 5, 8},      // stops at the row that reaches the limit
      {1, 2, 1000, 6},   // overlap 3 columns x 2 rows
      {0, 4, 0, 0},      // no row inside the image
      {-4, 0, 1000, 0},  // no column inside the image
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_sad(ref.data(), mov.data(), 4, 4, 0, 4, 0, 4, c.dx, c.dy,
                         c.limit),
              c.expected)
        << c.dx << "," << c.dy << " limit " << c.limit;
  }
}

TEST(MotionRegisterGlobal, FindsIntegerShifts) {
  const std::int32_t w = 64;
  const std::int32_t h = 48;
  const Bytes ref = shiftedImage(w, h, 0, 0);
  struct Case {
    std::int32_t dx, dy;
  };
  for (const Case c : {Case{0, 0}, Case{3, -2}, Case{-7, 5}, Case{12, 12}}) {
    const Bytes mov = shiftedImage(w, h, c.dx, c.dy);
    const RegistrationShift s =
        decode_register_global(ref.data(), mov.data(), w, h, 12);
    EXPECT_EQ(s.dx, c.dx);
    EXPECT_EQ(s.dy, c.dy);
  }
}

TEST(MotionRegisterGlobal, TiesAndDegenerateInputs) {
  // Flat images: every shift has sum 0, the first (dy, then dx, smallest)
  // wins.
  const Bytes flat(64, 7);
  RegistrationShift s =
      decode_register_global(flat.data(), flat.data(), 8, 8, 2);
  EXPECT_EQ(s.dx, -2);
  EXPECT_EQ(s.dy, -2);
  s = decode_register_global(flat.data(), flat.data(), 8, 8, -1);
  EXPECT_EQ(s.dx, 0);
  EXPECT_EQ(s.dy, 0);
  // A one-column image: shifts sideways overlap nothing and are not tried,
  // so a huge radius neither overflows nor returns a wild shift.
  const Bytes column = shiftedImage(1, 8, 0, 0);
  s = decode_register_global(column.data(), column.data(), 1, 8,
                             std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(s.dx, 0);
  EXPECT_EQ(s.dy, 0);
}

TEST(MotionRegisterGrid, PerCellShiftsAndDarkCells) {
  const std::int32_t w = 64;
  const std::int32_t h = 64;
  const Bytes ref = shiftedImage(w, h, 0, 0);
  // Left half moved by (2, 1), right half by (-3, 0).
  Bytes mov(static_cast<std::size_t>(w) * h);
  for (std::int32_t y = 0; y < h; ++y) {
    for (std::int32_t x = 0; x < w; ++x) {
      mov[static_cast<std::size_t>(y) * w + x] =
          x < w / 2 ? texture(x - 2, y - 1) : texture(x + 3, y);
    }
  }
  std::vector<std::int32_t> out(4, 99);
  decode_register_grid(ref.data(), mov.data(), w, h, 6, 2, 1, nullptr,
                       out.data());
  EXPECT_EQ(out, (std::vector<std::int32_t>{2, 1, -3, 0}));

  // Brightest byte 15 keeps the base shift (the global one); 16 searches.
  struct Case {
    std::uint8_t peak;
    std::int32_t expected_dx;
  };
  for (const Case c : {Case{15, 0}, Case{16, 1}}) {
    Bytes r(16, 0);
    Bytes m(16, 0);
    r[1 * 4 + 0] = c.peak;  // (0, 1)
    m[1 * 4 + 1] = c.peak;  // (1, 1): moved right by one
    // The global shift is (1, 0); the prior puts the base shift at (0, 0),
    // which only an unsearched cell keeps.
    const MotionPrior prior{0.0, 0.0, 0.0};
    std::vector<std::int32_t> shifts(4, 99);
    decode_register_grid(r.data(), m.data(), 4, 4, 1, 2, 1, &prior,
                         shifts.data());
    EXPECT_EQ(shifts[0], c.expected_dx) << int{c.peak};
  }
}

TEST(MotionRegisterGrid, GlobalShiftKeepsCellOnEqualSums) {
  // A checkerboard: every shift with an even dx + dy sums 0; the global
  // search picks (-1, -1), and the cell search centred on the prior's
  // (1, 1) cannot beat it with an equal sum.
  Bytes board(64);
  for (std::size_t i = 0; i < board.size(); ++i) {
    board[i] = (i % 8 + i / 8) % 2 == 0 ? 100 : 0;
  }
  const MotionPrior prior{1.0, 1.0, 0.0};
  std::vector<std::int32_t> out(8, 99);
  std::vector<std::uint8_t> textured(4, 9);
  decode_register_grid(board.data(), board.data(), 8, 8, 1, 2, 2, &prior,
                       out.data(), textured.data());
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], -1) << i;
  EXPECT_EQ(textured, std::vector<std::uint8_t>(4, 1));
  // A huge radius is bounded by the shifts that overlap at all: the first
  // of them wins, (-7, -7), and nothing overflows.
  decode_register_grid(board.data(), board.data(), 8, 8,
                       std::numeric_limits<std::int32_t>::max(), 2, 2, &prior,
                       out.data());
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], -7) << i;
  // A negative radius searches nothing: bright cells keep the global (0, 0)
  // over the prior's base shift.
  decode_register_grid(board.data(), board.data(), 8, 8, -1, 2, 2, &prior,
                       out.data());
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], 0) << i;
  // Flat bright images show nothing to register: every cell keeps the
  // prior's base shift unsearched.
  const Bytes flat(64, 100);
  decode_register_grid(flat.data(), flat.data(), 8, 8, 1, 2, 2, &prior,
                       out.data(), textured.data());
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], 1) << i;
  EXPECT_EQ(textured, std::vector<std::uint8_t>(4, 0));
}

// Background 8 with sensor noise of about `sigma` levels, the same for a
// given seed: the bytes a block-max image of an unlit scene holds.
Bytes noiseImage(std::int32_t w, std::int32_t h, double sigma,
                 std::uint32_t seed) {
  Bytes out(static_cast<std::size_t>(w) * h);
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::uint8_t& v : out) {
    // The largest of 48 roughly normal draws, as in a 4 x 4 block of three
    // planes.
    double best = -1e9;
    for (int k = 0; k < 48; ++k) {
      double sum = 0;
      for (int j = 0; j < 4; ++j) {
        state = state * 1664525u + 1013904223u;
        sum += static_cast<double>(state >> 8) / (1u << 24) - 0.5;
      }
      best = std::max(best, sum * std::sqrt(3.0));
    }
    v = static_cast<std::uint8_t>(std::clamp(8 + sigma * best, 0.0, 255.0));
  }
  return out;
}

TEST(MotionTexture, ContrastFollowsTheNoise) {
  struct Case {
    const char* name;
    Bytes image;
    double low, high;
  };
  const Case cases[] = {
      {"flat", Bytes(64 * 48, 30), 8, 8},
      {"noise 2", noiseImage(64, 48, 2, 1), 9, 13},
      {"noise 4", noiseImage(64, 48, 4, 2), 15, 24},
      // Busy texture: held to the least light of a pixel.
      {"texture", shiftedImage(64, 48, 0, 0), 40, 40},
  };
  for (const Case& c : cases) {
    const double t = decode_texture_contrast(c.image.data(), 64, 48);
    EXPECT_GE(t, c.low) << c.name;
    EXPECT_LE(t, c.high) << c.name;
  }
  EXPECT_EQ(decode_texture_contrast(nullptr, 64, 48), 8.0);
  EXPECT_EQ(decode_texture_contrast(cases[0].image.data(), 0, 48), 8.0);
}

TEST(MotionRegisterGrid, NoiseOnlyCellsAreNotSearched) {
  // Two frames of background and noise (brightest bytes well above 16),
  // with texture moved by (2, 1) in the top left cell only. Cells of noise
  // alone would find their smallest sums anywhere in the search, most often
  // at the shift that moves the most of them out of the picture.
  const std::int32_t w = 96;
  const std::int32_t h = 64;
  for (const double sigma : {2.0, 3.0, 4.0}) {
    SCOPED_TRACE(testing::Message() << "noise " << sigma);
    Bytes ref = noiseImage(w, h, sigma, 3);
    Bytes mov = noiseImage(w, h, sigma, 4);
    for (std::int32_t y = 0; y < h / 2; ++y) {
      for (std::int32_t x = 0; x < w / 3; ++x) {
        if ((x / 4 + y / 4) % 3 != 0) continue;  // spots on a dark ground
        ref[static_cast<std::size_t>(y) * w + x] = texture(x, y);
        mov[static_cast<std::size_t>(y + 1) * w + x + 2] = texture(x, y);
      }
    }
    std::vector<std::int32_t> out(12, 99);
    std::vector<std::uint8_t> textured(6, 9);
    const MotionPrior still{0.0, 0.0, 0.0};
    decode_register_grid(ref.data(), mov.data(), w, h, 6, 3, 2, &still,
                         out.data(), textured.data());
    EXPECT_EQ(textured, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 1);
    // The others keep the prior's shift.
    for (std::size_t i = 2; i < out.size(); ++i) EXPECT_EQ(out[i], 0) << i;
  }
}

TEST(MotionRegisterGrid, PriorRotationAndWildPriors) {
  // Dark images: cells take the base shift unsearched, which shows the
  // prior's rotation about the image centre.
  const Bytes dark(64 * 64, 0);
  const MotionPrior rotation{0.0, 0.0, 0.1};
  std::vector<std::int32_t> out(8, 99);
  decode_register_grid(dark.data(), dark.data(), 64, 64, 2, 2, 2, &rotation,
                       out.data());
  // Cell centres at (+-16, +-16) from the image centre.
  EXPECT_EQ(out, (std::vector<std::int32_t>{2, -2, 2, 2, -2, -2, -2, 2}));

  const Bytes bright = shiftedImage(64, 64, 0, 0);
  for (const MotionPrior wild :
       {MotionPrior{kNaN, kNaN, kNaN}, MotionPrior{1e300, -1e300, 0.0}}) {
    std::fill(out.begin(), out.end(), 99);
    decode_register_grid(bright.data(), bright.data(), 64, 64, 2, 2, 2, &wild,
                         out.data());
    // The global shift (0, 0) competes from the start and wins.
    for (std::int32_t v : out) EXPECT_EQ(v, 0);
  }
}

TEST(MotionRegisterAnchor, ScalesToReferencePixels) {
  const std::int32_t w = 48;
  const std::int32_t h = 40;
  const Bytes ref = shiftedImage(w, h, 0, 0);
  const Bytes mov = shiftedImage(w, h, 2, -3);
  // A 1 x 1 grid ignores the prior and registers globally.
  const MotionPrior prior{9.0, 9.0, 0.5};
  double one[2];
  registerAnchor(ref.data(), mov.data(), w, h, 12, 1, 1, &prior, 4.0, 2.0, one);
  EXPECT_EQ(one[0], 8.0);
  EXPECT_EQ(one[1], -6.0);
  std::vector<double> grid(8);
  registerAnchor(ref.data(), mov.data(), w, h, 12, 2, 2, nullptr, 4.0, 2.0,
                 grid.data());
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(grid[2 * k], 8.0);
    EXPECT_EQ(grid[2 * k + 1], -6.0);
  }
}

TEST(MotionRegisterAnchor, ShiftedFramesRegisterBack) {
  // Frames shifted by whole and partial blocks of 4 frame pixels,
  // downsampled by 4: the search works in whole registration pixels.
  const std::int32_t w = 256;
  const std::int32_t h = 192;
  const std::int32_t d = 4;
  // Value noise: random levels on a 16-pixel lattice, interpolated
  // bilinearly, so a block maximum changes gradually with a shift while
  // distant shifts compare unrelated content.
  auto frameOf = [&](std::int32_t dx, std::int32_t dy) {
    Bytes plane(static_cast<std::size_t>(w) * h);
    for (std::int32_t y = 0; y < h; ++y) {
      for (std::int32_t x = 0; x < w; ++x) {
        const std::int32_t u = x - dx + 64;
        const std::int32_t v = y - dy + 64;
        const double fx = (u % 16) / 16.0;
        const double fy = (v % 16) / 16.0;
        auto level = [](std::int32_t i, std::int32_t j) {
          return static_cast<double>(texture(i, j));
        };
        const std::int32_t i = u / 16;
        const std::int32_t j = v / 16;
        const double top = level(i, j) + (level(i + 1, j) - level(i, j)) * fx;
        const double bottom =
            level(i, j + 1) + (level(i + 1, j + 1) - level(i, j + 1)) * fx;
        plane[static_cast<std::size_t>(y) * w + x] =
            static_cast<std::uint8_t>(top + (bottom - top) * fy);
      }
    }
    return plane;
  };
  Bytes refPlane = frameOf(0, 0);
  FramePlanes refFrame{w, h, refPlane.data(), refPlane.data(), refPlane.data()};
  Bytes refImage(static_cast<std::size_t>(w / d) * (h / d));
  decode_downsample_max(refFrame, w / d, h / d, refImage.data());
  struct Case {
    std::int32_t dx, dy;
  };
  // Whole blocks register exactly; other shifts within half a block.
  for (const Case c :
       {Case{8, -4}, Case{-20, 12}, Case{6, -5}, Case{3, 10}, Case{-9, -7}}) {
    Bytes movPlane = frameOf(c.dx, c.dy);
    FramePlanes movFrame{w, h, movPlane.data(), movPlane.data(),
                         movPlane.data()};
    Bytes movImage(refImage.size());
    decode_downsample_max(movFrame, w / d, h / d, movImage.data());
    double shift[2];
    registerAnchor(refImage.data(), movImage.data(), w / d, h / d, 12, 1, 1,
                   nullptr, d, d, shift);
    EXPECT_LE(std::abs(shift[0] - c.dx), d / 2) << c.dx << "," << c.dy;
    EXPECT_LE(std::abs(shift[1] - c.dy), d / 2) << c.dx << "," << c.dy;
    if (c.dx % d == 0 && c.dy % d == 0) {
      EXPECT_EQ(shift[0], c.dx);
      EXPECT_EQ(shift[1], c.dy);
    }
  }
}

TEST(MotionBlend, Values) {
  struct Case {
    double m, p, v, s, expected;
  };
  const Case cases[] = {
      {5, 1, 0, 30, 5},     {5, 1, 900, 30, 3}, {5, 1, 900, 0, 5},
      {5, 1, -50, 30, 5},   {5, 1, 900, -1, 5}, {5, 1, 2700, 30, 2},
      {5, 1, 900, kNaN, 5},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(decode_blend(c.m, c.p, c.v, c.s), c.expected)
        << c.m << " " << c.p << " " << c.v << " " << c.s;
  }
}

TEST(MotionDrift, FitBlendAndStillPicture) {
  const double times[] = {10.0, 11.0, 12.0};
  // Two cells: cell 0 drifts at (2, -1) per second exactly, cell 1 at
  // (4, 0) per second exactly.
  std::vector<MotionAnchor> anchors = {
      {10.0, {0, 0, 0, 0}, {}},
      {11.0, {2, -1, 4, 0}, {}},
      {12.0, {4, -2, 8, 0}, {}},
  };
  std::vector<double> model(12);
  decode_fit_drift(anchors.data(), 3, 2, times, 3, 30.0, model.data());
  // Perfect fits keep their own slopes.
  EXPECT_EQ(model, (std::vector<double>{0, 0, 0, 0, 2, -1, 4, 0, 4, -2, 8, 0}));

  // Cell 1 fits badly: shifts 30 and 0 give slope 6, residual variance
  // ((6 - 30)^2 + (12 - 0)^2) / 3 = 240 on x... plus y 0. Blend towards the
  // global slope.
  anchors[1].shift = {0, 0, 30, 0};
  anchors[2].shift = {0, 0, 0, 0};
  decode_fit_drift(anchors.data(), 3, 2, times, 3, 30.0, model.data());
  const double slope = (1 * 30.0) / 5.0;
  const double variance =
      ((slope - 30) * (slope - 30) + (2 * slope) * (2 * slope)) / 3.0;
  const double global = (1 * 15.0) / 5.0;
  EXPECT_DOUBLE_EQ(model[4 + 2], decode_blend(slope, global, variance, 30.0));
  EXPECT_EQ(model[4 + 0], 0.0);  // cell 0 fits perfectly (still)
  // Without the prior, the cell keeps its own slope.
  decode_fit_drift(anchors.data(), 3, 2, times, 3, 0.0, model.data());
  EXPECT_DOUBLE_EQ(model[4 + 2], slope);

  // Only the reference time: every slope 0, the field 0.
  std::vector<MotionAnchor> still = {{10.0, {0, 0}, {}}, {10.0, {5, 5}, {}}};
  std::vector<double> m1(6, 99.0);
  decode_fit_drift(still.data(), 2, 1, times, 3, 30.0, m1.data());
  EXPECT_EQ(m1, std::vector<double>(6, 0.0));
}

TEST(MotionDrift, OnlyTexturedShiftsEnter) {
  const double times[] = {10.0, 11.0, 12.0};
  // Three cells drifting at 2 px/s in x. Cell 2 saw nothing in either
  // moving anchor and reports the search limit; cell 1 saw nothing at 12 s.
  const std::vector<MotionAnchor> anchors = {
      {10.0, {0, 0, 0, 0, 0, 0}, {}},
      {11.0, {2, 0, 2, 0, -48, -48}, {1, 1, 0}},
      {12.0, {4, 0, 48, 48, -48, -48}, {1, 0, 0}},
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> textured1, textured2;  // of the moving anchors
    std::vector<double> frame2;                      // model at 12 s
  };
  const Case cases[] = {
      // Untextured cells take the slope of the textured ones.
      {"flags as measured", {1, 1, 0}, {1, 0, 0}, {4, 0, 4, 0, 4, 0}},
      // Nothing textured: a still picture.
      {"nothing textured", {0, 0, 0}, {0, 0, 0}, {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<MotionAnchor> a = anchors;
    a[1].textured = c.textured1;
    a[2].textured = c.textured2;
    std::vector<double> model(18, 99.0);
    decode_fit_drift(a.data(), 3, 3, times, 3, 30.0, model.data());
    for (std::size_t e = 0; e < 6; ++e) {
      EXPECT_EQ(model[e], 0.0) << c.name;  // the reference time
      EXPECT_DOUBLE_EQ(model[12 + e], c.frame2[e]) << c.name << " " << e;
    }
  }
  // Without flags every shift enters, and cell 2 follows its own votes.
  std::vector<double> model(18);
  decode_fit_drift(anchors.data(), 1, 3, times, 3, 0.0, model.data());
  std::vector<MotionAnchor> unflagged = anchors;
  for (MotionAnchor& m : unflagged) m.textured.clear();
  decode_fit_drift(unflagged.data(), 3, 3, times, 3, 0.0, model.data());
  EXPECT_DOUBLE_EQ(model[12 + 4], 2 * (-48.0 - 2 * 48.0) / 5.0);
}

TEST(MotionOutliers, JumpsAndRepair) {
  // One cell; x motion per frame.
  struct Case {
    std::vector<double> x;
    std::vector<std::uint8_t> outliers;
    std::vector<double> repaired;
  };
  const Case cases[] = {
      // A jump of 50.5 marks frame 2, which takes its neighbours' mean;
      // frame 3 jumps back by 50.5 and is an outlier too, so frame 2 takes
      // frame 1 and frame 4.
      {{0, 0, 50.5, 0, 4}, {0, 0, 1, 1, 0}, {0, 0, 2, 2, 4}},
      // Exactly 50 is no jump.
      {{0, 50, 50, 50}, {0, 0, 0, 0}, {0, 50, 50, 50}},
      // A last-frame outlier takes the frame before it.
      {{1, 2, 100}, {0, 0, 1}, {1, 2, 2}},
  };
  for (const Case& c : cases) {
    const auto frames = static_cast<std::int32_t>(c.x.size());
    std::vector<double> model;
    for (double v : c.x) {
      model.push_back(v);
      model.push_back(0.0);
    }
    std::vector<std::uint8_t> flags(c.x.size(), 9);
    std::vector<double> repaired(model.size());
    decode_repair_outliers(model.data(), frames, 1, 50.0, flags.data(),
                           repaired.data());
    EXPECT_EQ(flags, c.outliers);
    for (std::size_t i = 0; i < c.x.size(); ++i) {
      EXPECT_EQ(repaired[2 * i], c.repaired[i]) << "frame " << i;
    }
  }
  // A y jump counts as well; the mean over cells is compared.
  const std::vector<double> model = {0, 0, 0, 0, 0, 60, 0, 60};
  std::vector<std::uint8_t> flags(2);
  std::vector<double> repaired(8);
  EXPECT_EQ(decode_repair_outliers(model.data(), 2, 2, 50.0, flags.data(),
                                   repaired.data()),
            1);
  // Neither neighbour is a non-outlier frame after it; frame 0 is before.
  EXPECT_EQ(repaired, std::vector<double>(8, 0.0));
}

TEST(MotionRelative, BaselineScalesAndResidual) {
  // Two frames, two cells; baseline frame 1.
  const std::vector<double> model = {2, 4, 6, 4, 1, 1, 1, 1};
  std::vector<double> rel(8);
  double translations[4];
  const double residual = decode_relative_motion(model.data(), 2, 2, 1, 2.0,
                                                 1.0, rel.data(), translations);
  EXPECT_EQ(rel, (std::vector<double>{0.5, 3, 2.5, 3, 0, 0, 0, 0}));
  EXPECT_EQ(translations[0], 3.0);  // not divided by the scale
  EXPECT_EQ(translations[1], 3.0);
  EXPECT_EQ(translations[2], 0.0);
  EXPECT_EQ(translations[3], 0.0);
  EXPECT_DOUBLE_EQ(residual, 1.0);
  // One cell: no residual.
  EXPECT_EQ(decode_relative_motion(model.data(), 4, 1, 0, 1.0, 1.0, rel.data(),
                                   nullptr),
            0.0);
}

TEST(MotionAttitude, PriorsOnlyWhenUsable) {
  const double pi = 3.141592653589793;
  // Frame 0 reference; frame 1 moved; frame 2 has a NaN; frame 3 wraps.
  const double att[] = {
      0.1, 0.2, 0.0, 0.15, 0.3, 0.05, kNaN, 0.0, 0.0, 0.1, 0.2 + 2 * pi - 0.1,
      0.0};
  MotionPrior priors[4];
  std::uint8_t has[4];
  EXPECT_EQ(
      decode_attitude_priors(att, 4, 0, 100.0, 200.0, 4.0, 4.0, priors, has),
      3);
  EXPECT_EQ(has[0], 1);
  EXPECT_EQ(has[1], 1);
  EXPECT_EQ(has[2], 0);
  EXPECT_EQ(has[3], 1);
  EXPECT_NEAR(priors[1].px, 0.1 * 100 / 4, 1e-9);
  EXPECT_NEAR(priors[1].py, 0.05 * 200 / 4, 1e-9);
  EXPECT_NEAR(priors[1].theta, 0.05, 1e-12);
  EXPECT_NEAR(priors[3].px, -0.1 * 100 / 4, 1e-9);
  // A zero scale, or an unusable reference: no priors at all.
  EXPECT_EQ(
      decode_attitude_priors(att, 4, 0, 0.0, 200.0, 4.0, 4.0, priors, has), 0);
  EXPECT_EQ(
      decode_attitude_priors(att, 4, 2, 100.0, 200.0, 4.0, 4.0, priors, has),
      0);
  for (std::uint8_t h : has) EXPECT_EQ(h, 0);
}

// Value noise seen by a camera moved by (dx, dy) frame pixels; keep says
// which 16-pixel tiles (by parity of their indices) are lit: 0 none dark,
// 1 only even tiles, 2 only odd tiles.
std::uint8_t scene(std::int32_t x, std::int32_t y, std::int32_t dx,
                   std::int32_t dy, int keep) {
  const std::int32_t u = x - dx + 256;
  const std::int32_t v = y - dy + 256;
  if (keep != 0 && ((u / 16 + v / 16) % 2 == 0) != (keep == 1)) return 0;
  const double fx = (u % 16) / 16.0;
  const double fy = (v % 16) / 16.0;
  const std::int32_t i = u / 16;
  const std::int32_t j = v / 16;
  const double a = texture(i, j);
  const double b = texture(i + 1, j);
  const double c = texture(i, j + 1);
  const double e = texture(i + 1, j + 1);
  const double top = a + (b - a) * fx;
  const double bottom = c + (e - c) * fx;
  return static_cast<std::uint8_t>(top + (bottom - top) * fy);
}

// A recording of a camera drifting steadily by (8, -8) frame pixels per
// second: baseline 0, floods 1 to 3, bit pairs (4, 5) and (6, 7) whose two
// frames each light half of the scene.
class DriftingScan {
 public:
  static constexpr std::int32_t kWidth = 128;
  static constexpr std::int32_t kHeight = 96;
  static constexpr std::int32_t kFrames = 8;
  static constexpr double kTimes[kFrames] = {0, 0.5, 1, 1.5, 2, 2, 3, 3};

  DriftingScan() : bytes_(kFrames), planes_(kFrames) {
    const int keep[kFrames] = {0, 0, 0, 0, 1, 2, 2, 1};
    for (std::int32_t f = 0; f < kFrames; ++f) {
      const auto dx = static_cast<std::int32_t>(8 * kTimes[f]);
      bytes_[f].resize(static_cast<std::size_t>(kWidth) * kHeight);
      for (std::int32_t y = 0; y < kHeight; ++y) {
        for (std::int32_t x = 0; x < kWidth; ++x) {
          bytes_[f][static_cast<std::size_t>(y) * kWidth + x] =
              scene(x, y, dx, -dx, keep[f]);
        }
      }
      // Colour does not matter to registration; use one plane thrice.
      planes_[f] = {kWidth, kHeight, bytes_[f].data(), bytes_[f].data(),
                    bytes_[f].data()};
    }
    schedule_.bitCount = 2;
    schedule_.passCount = 1;
    schedule_.positive = positive_;
    schedule_.negative = negative_;
    settings_.floodFrame[0] = 1;
    settings_.floodFrame[1] = 2;
    settings_.floodFrame[2] = 3;
  }

  const FramePlanes* frames() const { return planes_.data(); }
  const PatternSchedule& schedule() const { return schedule_; }
  MotionSettings& settings() { return settings_; }

 private:
  std::vector<Bytes> bytes_;
  std::vector<FramePlanes> planes_;
  std::int32_t positive_[2] = {4, 6};
  std::int32_t negative_[2] = {5, 7};
  PatternSchedule schedule_;
  MotionSettings settings_;
};

TEST(MotionEstimate, RecoversSteadyDrift) {
  struct Case {
    std::int32_t cols, rows;
    double globalBelow;
    std::int32_t fieldCols;
  };
  const Case cases[] = {{1, 1, 0.0, 1}, {2, 2, 0.0, 2}, {2, 2, 0.5, 1}};
  for (const Case& c : cases) {
    DriftingScan scan;
    scan.settings().motionGridCols = c.cols;
    scan.settings().motionGridRows = c.rows;
    scan.settings().globalMotionBelow = c.globalBelow;
    MotionEstimate est;
    ASSERT_TRUE(decode_estimate_motion(scan.frames(), DriftingScan::kFrames,
                                       DriftingScan::kTimes, scan.schedule(),
                                       scan.settings(), &est));
    EXPECT_EQ(est.cols, c.fieldCols);
    EXPECT_EQ(est.rows, c.fieldCols);
    EXPECT_TRUE(est.outlierFrames.empty());
    EXPECT_NEAR(est.maxMotionResidual, 0.0, 1e-9);
    const std::size_t cells = static_cast<std::size_t>(est.cols) * est.rows;
    ASSERT_EQ(est.field.size(), 2 * cells * DriftingScan::kFrames);
    for (std::int32_t f = 0; f < DriftingScan::kFrames; ++f) {
      const double t = DriftingScan::kTimes[f];
      for (std::size_t k = 0; k < cells; ++k) {
        EXPECT_NEAR(est.field[2 * (f * cells + k)], 8 * t, 1e-9) << f;
        EXPECT_NEAR(est.field[2 * (f * cells + k) + 1], -8 * t, 1e-9) << f;
      }
      EXPECT_NEAR(est.frameTranslations[2 * f], 8 * t, 1e-9);
      EXPECT_NEAR(est.frameTranslations[2 * f + 1], -8 * t, 1e-9);
    }
  }
}

TEST(MotionEstimate, StillFieldWithoutUsableAnchors) {
  struct Case {
    const char* name;
    std::int32_t disable;
    std::int32_t flood1;
    bool pairs;
    double globalBelow;
    std::int32_t fieldCols;
  };
  const Case cases[] = {
      {"disabled, grid kept", 1, 2, true, 0.0, 4},
      {"disabled, fallback to one pair", 1, 2, true, 1.0, 1},
      {"only the reference anchor", 0, -1, false, 0.0, 4},
  };
  for (const Case& c : cases) {
    DriftingScan scan;
    scan.settings().disableMotion = c.disable;
    scan.settings().floodFrame[1] = c.flood1;
    scan.settings().floodFrame[2] = c.flood1 < 0 ? 1 : 3;  // 1: the reference
    scan.settings().globalMotionBelow = c.globalBelow;
    PatternSchedule schedule = scan.schedule();
    if (!c.pairs) schedule.bitCount = 0;
    MotionEstimate est;
    ASSERT_TRUE(decode_estimate_motion(scan.frames(), DriftingScan::kFrames,
                                       DriftingScan::kTimes, schedule,
                                       scan.settings(), &est))
        << c.name;
    EXPECT_EQ(est.cols, c.fieldCols) << c.name;
    for (double v : est.field) EXPECT_EQ(v, 0.0) << c.name;
    for (double v : est.frameTranslations) EXPECT_EQ(v, 0.0) << c.name;
    EXPECT_TRUE(est.outlierFrames.empty()) << c.name;
    EXPECT_EQ(est.maxMotionResidual, 0.0) << c.name;
  }
}

TEST(MotionEstimate, RejectsMissingFrames) {
  DriftingScan scan;
  MotionEstimate est;
  MotionSettings& s = scan.settings();
  s.baselineFrame = -1;
  EXPECT_FALSE(decode_estimate_motion(scan.frames(), DriftingScan::kFrames,
                                      DriftingScan::kTimes, scan.schedule(), s,
                                      &est));
  s.baselineFrame = 0;
  s.floodFrame[0] = s.floodFrame[1] = s.floodFrame[2] = -1;
  EXPECT_FALSE(decode_estimate_motion(scan.frames(), DriftingScan::kFrames,
                                      DriftingScan::kTimes, scan.schedule(), s,
                                      &est));
  // (-1, 2, -1): frame 2 is the reference.
  s.floodFrame[1] = 2;
  EXPECT_TRUE(decode_estimate_motion(scan.frames(), DriftingScan::kFrames,
                                     DriftingScan::kTimes, scan.schedule(), s,
                                     &est));
}

// A 10 x 6 matrix of pixels 24 px apart in the middle of a 640 x 360
// picture, so that only the four middle cells of the 4 x 4 motion grid see
// light and the other twelve see background and sensor noise alone. The
// camera looks straight at it with f = 3 from 3 m, so a pixel at world
// (x, y, 0) shows at picture position (x, y).
sim::RenderedScan centreScan(double noise, std::uint64_t seed, double driftX,
                             double driftY) {
  sim::Scenario s;
  s.seed = seed;
  s.camera.width = 640;
  s.camera.height = 360;
  s.camera.fx = s.camera.fy = 3;
  s.camera.cx = s.camera.cy = 0;
  s.camera.noise = noise;
  s.camera.background = 8;
  s.camera.spotSigmaPx = 1.5;
  s.camera.peak = 500;
  sim::LedPort port;
  port.portNumber = 0;
  port.pixelCount = 60;
  port.startChannel = 0;
  port.colorOrder = "RGB";
  port.brightness = 100;
  s.controller.ports = {port};
  s.select = {0};
  for (int r = 0; r < 6; ++r) {
    for (int k = 0; k < 10; ++k) {
      const int c = r % 2 == 0 ? k : 9 - k;  // wired back and forth
      s.pixels.push_back({212.0 + 24 * c, 120.0 + 24 * r, 0});
    }
  }
  s.views[0].driftPxPerSec = {driftX, driftY};
  sim::RenderedScan scan;
  std::string error;
  if (!sim::renderScan(s, {}, &scan, &error)) {
    ADD_FAILURE() << "render: " << error;
  }
  return scan;
}

// The motion phase run as the decoder runs it on `scan`.
MotionEstimate estimateScan(const sim::RenderedScan& scan) {
  const MotionSettings s = decode_motion_settings(scan.decodeOptions());
  MotionEstimate est;
  EXPECT_TRUE(decode_estimate_motion(scan.frames.data(), scan.frameCount(),
                                     scan.times.data(), scan.schedule, s,
                                     &est));
  return est;
}

TEST(MotionEstimate, RenderedScansMoveOnlyWithTheCamera) {
  struct Case {
    double noise;
    std::uint64_t seed;
    double driftX, driftY;  // px/s
  };
  const Case cases[] = {
      // A still camera: cells of noise alone must not make motion up.
      {2, 11, 0, 0},
      {3, 12, 0, 0},
      {4, 13, 0, 0},
      // A drifting camera is followed, in the lit cells and, through the
      // drift of the whole picture, in the dark ones.
      {3, 14, 1.2, 0.9},
      {4, 15, 3.2, -2.4},
      {2, 16, -4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "noise " << c.noise << ", drift ("
                                    << c.driftX << ", " << c.driftY << ")");
    const sim::RenderedScan scan =
        centreScan(c.noise, c.seed, c.driftX, c.driftY);
    ASSERT_GT(scan.frameCount(), 0);
    const MotionEstimate est = estimateScan(scan);
    ASSERT_EQ(est.cols * est.rows, 16);
    EXPECT_TRUE(est.outlierFrames.empty());
    const bool still = c.driftX == 0 && c.driftY == 0;
    // A still picture stays exactly still. Registration works on blocks of
    // 4 px, so a fitted drift lands within a fraction of one plus a small
    // share of the distance travelled.
    double worst = 0;
    for (std::int32_t f = 0; f < scan.frameCount(); ++f) {
      const double t = scan.times[static_cast<std::size_t>(f)] - scan.times[0];
      const double truth[2] = {c.driftX * t, c.driftY * t};
      for (std::size_t k = 0; k < 16; ++k) {
        for (std::size_t axis = 0; axis < 2; ++axis) {
          const double v =
              est.field[2 * (static_cast<std::size_t>(f) * 16 + k) + axis];
          const double allowed =
              still ? 0.0 : 0.6 + 0.12 * std::abs(truth[axis]);
          worst = std::max(worst, std::abs(v - truth[axis]) - allowed);
        }
      }
    }
    EXPECT_LE(worst, 0.0) << "beyond the allowance by " << worst << " px";
    if (still) {
      EXPECT_EQ(est.maxMotionResidual, 0.0);
    }
  }
}

}  // namespace
}  // namespace nsc
