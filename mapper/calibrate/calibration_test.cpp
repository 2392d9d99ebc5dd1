/*
 * Exercises every calibration function on small hand-built frames and records whose expected
 * numbers are worked out by hand. The functions covered are the histogram percentile, the noise
 * spread over dark frames, the lit-against-dark level measurements, lit-spot centres, both level
 * pickers, the noise floor and the scan thresholds. TestFrame owns the plane bytes, and its view()
 * hands out FramePlanes that point into them. Most tests walk a Case table under SCOPED_TRACE, so
 * a failing expectation names its row. Rows for unusable input set a sentinel in the output record
 * first, then check that the 0 or -1 return left it untouched.
 */
#include "calibrate/calibration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/results.h"
#include "decode/decode.h"
#include "decode/frame_planes.h"
#include "patterns/plan.h"

namespace nsc {
namespace {

// Quiet NaN, used to check that p, factor, spread and spot values that are not numbers fall back
// as the header documents.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A frame of three planes held by the test.
struct TestFrame {
  // Each plane is w * h bytes of one value, rows of w bytes one after another, which is the layout
  // the tests index as y * width + x.
  TestFrame(std::int32_t w, std::int32_t h, std::uint8_t r, std::uint8_t g,
            std::uint8_t b)
      : width(w),
        height(h),
        planes{std::vector<std::uint8_t>(static_cast<std::size_t>(w * h), r),
               std::vector<std::uint8_t>(static_cast<std::size_t>(w * h), g),
               std::vector<std::uint8_t>(static_cast<std::size_t>(w * h), b)} {}

  // The pointers stay valid only while this frame lives and its vectors are not resized. The tests
  // therefore take views only after the frames have been built and copied.
  FramePlanes view() {
    return {width, height, planes[0].data(), planes[1].data(),
            planes[2].data()};
  }

  std::int32_t width;
  std::int32_t height;
  // Red, green, blue, in the order of the view's three plane pointers.
  std::vector<std::uint8_t> planes[3];
};

// ---------------------------------------------------------------------------
// Percentiles.

TEST(CalibPercentileTest, FirstBinWhoseRunningSumReachesTheTarget) {
  // Two halves of 50 counts, total 100, let one histogram show both the exact target and the
  // round-up. p 0.5 needs ceil(50) = 50 counts, reached at bin 3. p 0.501 needs ceil(50.1) = 51,
  // reached only at bin 7.
  std::uint64_t half[256] = {};
  half[3] = 50;
  half[7] = 50;
  std::uint64_t none[256] = {};
  std::uint64_t single[256] = {};
  single[42] = 1;
  struct Case {
    const char* name;
    const std::uint64_t* histogram;
    std::int64_t total;
    double p;
    double bin;
  };
  // The edge rows trace the clamps. p 0, below 0 or NaN still targets one count, so bin 3. An
  // all-zero histogram with total 10 never reaches its target and ends on 255. With the largest
  // int64 total and p 1 the target is the total itself, which 100 counts never reach, so 255.
  const Case cases[] = {
      {"the target reached exactly", half, 100, 0.5, 3},
      {"the ceiling of a fraction rounds up", half, 100, 0.501, 7},
      {"the largest value", half, 100, 1.0, 7},
      {"p above 1 counts as 1", half, 100, 7.0, 7},
      {"p 0 still needs one count", half, 100, 0.0, 3},
      {"p below 0 counts as 0", half, 100, -2.0, 3},
      {"p not a number counts as 0", half, 100, kNaN, 3},
      {"a single count", single, 1, 0.99, 42},
      {"counts short of the total end on 255", none, 10, 0.5, 255},
      {"no total", none, 0, 0.5, 0},
      {"a negative total", half, -5, 0.5, 0},
      {"no histogram", nullptr, 100, 0.5, 0},
      {"a total beyond every double fraction", half,
       std::numeric_limits<std::int64_t>::max(), 1.0, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calib_percentile(c.histogram, c.total, c.p), c.bin);
  }
}

// ---------------------------------------------------------------------------
// Noise.

// Three 10 x 10 frames: red ranges over 0..9 (ten positions each), green is
// still but for 6 positions that move by 50, blue moves by 2 but for 5
// positions that move by 200.
std::vector<TestFrame> noisyFrames() {
  // Frame 0 stays flat at 20 and frame 1 adds each position's whole range, so every position's
  // range is exactly ranges[c].
  std::vector<TestFrame> frames(3, TestFrame(10, 10, 20, 20, 20));
  for (int k = 0; k < 100; ++k) {
    // Traced through the 95th percentile of 100 positions, which needs 95 counts. Red's k / 10
    // puts ten positions on each value 0..9: 90 counts by 8, 100 by 9, so 9. Green has 94
    // positions at 0 and 6 at 50, so 50. Blue has 95 at 2, so 2, although its 200 is larger.
    const int ranges[3] = {k / 10, k < 6 ? 50 : 0, k < 5 ? 200 : 2};
    for (int c = 0; c < 3; ++c) {
      frames[1].planes[c][k] = static_cast<std::uint8_t>(20 + ranges[c]);
      // Halfway values are never a position's smallest or largest, so the third frame changes no
      // range. The largest byte written is 20 + 200 = 220.
      frames[2].planes[c][k] = static_cast<std::uint8_t>(20 + ranges[c] / 2);
    }
  }
  return frames;
}

TEST(CalibNoiseTest, SpreadIsThe95thPercentileOfEachPositionsRange) {
  std::vector<TestFrame> frames = noisyFrames();
  std::vector<FramePlanes> views;
  for (TestFrame& f : frames) views.push_back(f.view());
  NoiseStats noise;
  // A sentinel the call must replace with the true count of 3.
  noise.frameCount = 99;
  ASSERT_EQ(calib_noise_stats(views.data(), 3, &noise), 1);
  EXPECT_EQ(noise.spread[0], 9);
  EXPECT_EQ(noise.spread[1], 50);
  EXPECT_EQ(noise.spread[2], 2);
  EXPECT_EQ(noise.spreadMax, 50);
  EXPECT_EQ(noise.frameCount, 3);

  // Two flat frames of 10 and 20: the range is 10, the mean 15.
  TestFrame low(4, 3, 10, 0, 255);
  TestFrame high(4, 3, 20, 0, 255);
  const FramePlanes pair[2] = {low.view(), high.view()};
  ASSERT_EQ(calib_noise_stats(pair, 2, &noise), 1);
  EXPECT_EQ(noise.spread[0], 10);
  EXPECT_EQ(noise.spread[1], 0);
  EXPECT_EQ(noise.spread[2], 0);
  EXPECT_EQ(noise.spreadMax, 10);
  EXPECT_DOUBLE_EQ(noise.mean[0], 15);
  EXPECT_DOUBLE_EQ(noise.mean[1], 0);
  EXPECT_DOUBLE_EQ(noise.mean[2], 255);
  EXPECT_EQ(noise.frameCount, 2);
}

TEST(CalibNoiseTest, UnusableFramesLeaveTheRecordAlone) {
  struct Case {
    const char* name;
    std::function<void(std::vector<FramePlanes>&)> spoil;
    std::int32_t count;
  };
  // A count below 2 fails on its own. Every other row spoils one view of three otherwise good
  // frames.
  const Case cases[] = {
      {"one frame", [](std::vector<FramePlanes>&) {}, 1},
      {"a zero count", [](std::vector<FramePlanes>&) {}, 0},
      {"a frame of width 0", [](auto& v) { v[1].width = 0; }, 3},
      {"a frame of negative height", [](auto& v) { v[2].height = -4; }, 3},
      {"a null plane", [](auto& v) { v[2].g = nullptr; }, 3},
      {"a frame of another size", [](auto& v) { v[2].width = 5; }, 3},
  };
  std::vector<TestFrame> frames = noisyFrames();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Views are rebuilt for every case, so each spoil touches only its own row while the shared
    // frames stay unchanged.
    std::vector<FramePlanes> views;
    for (TestFrame& f : frames) views.push_back(f.view());
    c.spoil(views);
    NoiseStats noise;
    // A sentinel: a failing call must leave it at 77.
    noise.spreadMax = 77;
    EXPECT_EQ(calib_noise_stats(views.data(), c.count, &noise), 0);
    EXPECT_EQ(noise.spreadMax, 77);
  }
  std::vector<FramePlanes> views;
  for (TestFrame& f : frames) views.push_back(f.view());
  NoiseStats noise;
  // A null frame array and a null record are both refused.
  EXPECT_EQ(calib_noise_stats(nullptr, 3, &noise), 0);
  EXPECT_EQ(calib_noise_stats(views.data(), 3, nullptr), 0);
}

// ---------------------------------------------------------------------------
// Level measurements.

// A 10 x 10 pair: red is 30 brighter at 50 positions, 200 brighter at one
// and unchanged elsewhere; green is dimmer everywhere (3 positions still at
// 250 in the lit frame, one at 249); blue is 7 brighter everywhere.
struct LevelPair {
  // Differences d traced. Red is 30 at 50 positions, 200 at the last and 0 at the other 49.
  // Green's lit 5 is below the dark 10 and clamps to 0. At positions 60..63 the dark 255 keeps
  // green's d at 0, but lit values of 250 at three of them count as saturated: 3 / 100 = 0.03.
  // Blue's d is 7 everywhere.
  LevelPair() : dark(10, 10, 10, 10, 10), lit(10, 10, 10, 5, 17) {
    for (int k = 0; k < 50; ++k) lit.planes[0][k] = 40;
    lit.planes[0][99] = 210;
    for (int k = 60; k < 64; ++k) {
      dark.planes[1][k] = 255;
      lit.planes[1][k] = k < 63 ? 250 : 249;
    }
  }
  TestFrame dark;
  TestFrame lit;
};

NoiseStats noiseOf(double spreadMax) {
  NoiseStats noise;
  noise.spreadMax = spreadMax;
  return noise;
}

TEST(CalibLevelTest, DifferencesThresholdAndSaturation) {
  const NoiseStats quiet = noiseOf(1.75);
  const NoiseStats loud = noiseOf(3.5);
  const NoiseStats silent = noiseOf(0);
  struct Case {
    const char* name;
    const NoiseStats* noise;
    double factor;
    double litFraction;
  };
  // Blue alone differs by 7 at the 49 positions where red does not: they
  // are lit exactly when the threshold is at most 7.
  const Case cases[] = {
      {"no noise: threshold 8", nullptr, 4.0, 0.51},
      {"4 x 1.75 = 7", &quiet, 4.0, 1.0},
      {"a factor of 0 means 4", &quiet, 0.0, 1.0},
      {"a negative factor means 4", &quiet, -3.0, 1.0},
      {"a factor that is not a number means 4", &quiet, kNaN, 1.0},
      {"4 x 3.5 = 14", &loud, 4.0, 0.51},
      {"2 x 3.5 = 7", &loud, 2.0, 1.0},
      {"the threshold is at least 1", &silent, 4.0, 1.0},
  };
  // Only the light threshold varies between rows. The largest channel difference is 30 or 200 at
  // 51 positions and 7 at the other 49, so litFraction is 0.51 above a threshold of 7 and 1.0 at
  // or below it. Red's p99 needs 99 counts: 49 zeros, then 50 at 30, so 30.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LevelPair pair;
    const FramePlanes dark = pair.dark.view();
    const FramePlanes lit = pair.lit.view();
    LevelStats stats;
    stats.level = 96;
    // Sentinels in fields the call must replace, while level, which the caller owns, must stay 96.
    stats.litFraction = stats.saturatedFraction = stats.peak[1] = 9;
    ASSERT_EQ(calib_level_stats(&dark, &lit, c.noise, c.factor, &stats), 1);
    EXPECT_EQ(stats.level, 96);
    EXPECT_DOUBLE_EQ(stats.litFraction, c.litFraction);
    EXPECT_DOUBLE_EQ(stats.saturatedFraction, 0.03);
    EXPECT_EQ(stats.p99[0], 30);
    EXPECT_EQ(stats.peak[0], 200);
    EXPECT_EQ(stats.p99[1], 0);
    EXPECT_EQ(stats.peak[1], 0);
    EXPECT_EQ(stats.p99[2], 7);
    EXPECT_EQ(stats.peak[2], 7);
  }
}

TEST(CalibLevelTest, UnusableFramesLeaveTheRecordAlone) {
  LevelPair pair;
  // Half the width of the pair's frames, so swapping it in gives two frames of different sizes.
  TestFrame small(5, 10, 0, 0, 0);
  struct Case {
    const char* name;
    std::function<void(FramePlanes&, FramePlanes&)> spoil;
  };
  const Case cases[] = {
      {"sizes differ", [&](FramePlanes&, FramePlanes& l) { l = small.view(); }},
      {"a dark side of 0", [](FramePlanes& d, FramePlanes&) { d.height = 0; }},
      {"a negative lit side",
       [](FramePlanes&, FramePlanes& l) { l.width = -10; }},
      {"a null lit plane", [](FramePlanes&, FramePlanes& l) { l.b = nullptr; }},
      {"a null dark plane",
       [](FramePlanes& d, FramePlanes&) { d.r = nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramePlanes dark = pair.dark.view();
    FramePlanes lit = pair.lit.view();
    c.spoil(dark, lit);
    LevelStats stats;
    // A sentinel a failing call must leave at 0.5.
    stats.litFraction = 0.5;
    EXPECT_EQ(calib_level_stats(&dark, &lit, nullptr, 4.0, &stats), 0);
    EXPECT_EQ(stats.litFraction, 0.5);
  }
  FramePlanes dark = pair.dark.view();
  FramePlanes lit = pair.lit.view();
  LevelStats stats;
  EXPECT_EQ(calib_level_stats(nullptr, &lit, nullptr, 4.0, &stats), 0);
  EXPECT_EQ(calib_level_stats(&dark, nullptr, nullptr, 4.0, &stats), 0);
  EXPECT_EQ(calib_level_stats(&dark, &lit, nullptr, 4.0, nullptr), 0);
}

// A 400 x 300 frame, dark at 10, with four spots per channel whose centres
// rise by 100, 110, 120 and 130 and whose four neighbours rise by 40: 60
// lit positions of 120000, far under 1 %. The spot rising by 130 in red
// reaches 250 in blue as well.
struct SparsePair {
  // Each channel's spots sit in its own column (50, 170 or 290) on rows 40, 100, 160 and 220.
  // Centres rise by 100..130 and neighbours by 40, so 4 x 5 positions per channel and 60 in all.
  SparsePair() : dark(400, 300, 10, 10, 10), lit(400, 300, 10, 10, 10) {
    for (int c = 0; c < 3; ++c) {
      for (int s = 0; s < 4; ++s) {
        const int centre = (40 + 60 * s) * 400 + 50 + 120 * c;
        lit.planes[c][centre] = static_cast<std::uint8_t>(110 + 10 * s);
        for (const int next : {-1, 1, -400, 400}) {
          lit.planes[c][centre + next] = 50;
        }
      }
    }
    // Blue at red's brightest centre: d 240, and the frame's single saturated position. Red is
    // already lit there, so the count of lit positions stays 60.
    lit.planes[2][(40 + 180) * 400 + 50] = 250;
  }
  TestFrame dark;
  TestFrame lit;
};

TEST(CalibLevelTest, LitPositionsMeasureTheLargestDifferences) {
  const NoiseStats noise = noiseOf(2);
  struct Case {
    const char* name;
    std::int64_t litPositions;
    double lit[3];
    std::int64_t measured;
    double litSaturated;
  };
  const Case cases[] = {
      // Blue has a fifth bright position, where the red spot clips.
      {"one position per spot: the dimmest centre",
       4,
       {100, 100, 110},
       4,
       0.25},
      {"more than the centres: the neighbours", 8, {40, 40, 40}, 8, 0.125},
      {"the brightest position", 1, {130, 130, 240}, 1, 1.0},
      {"more than the frame holds: every position",
       1000000,
       {0, 0, 0},
       120000,
       1.0 / 120000},
  };
  // Traced on red's sorted differences 130, 120, 110, 100, then 16 of 40. The 4th largest is 100,
  // the 8th 40 and the 1st 130. Blue's list starts 240, so its 4th is 110 and its 1st 240. The one
  // saturated position over the measured count gives 1/4, 1/8 and 1/1. A count beyond 120000
  // positions is cut to 120000, whose smallest d is 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparsePair pair;
    const FramePlanes dark = pair.dark.view();
    const FramePlanes lit = pair.lit.view();
    LevelStats stats;
    stats.level = 64;
    ASSERT_EQ(
        calib_level_stats_lit(&dark, &lit, &noise, 4.0, c.litPositions, &stats),
        1);
    EXPECT_EQ(stats.level, 64);
    EXPECT_EQ(stats.lit[0], c.lit[0]);
    EXPECT_EQ(stats.lit[1], c.lit[1]);
    EXPECT_EQ(stats.lit[2], c.lit[2]);
    EXPECT_EQ(stats.litPositions, c.measured);
    EXPECT_DOUBLE_EQ(stats.litSaturatedFraction, c.litSaturated);
    // The whole frame hides the spots: its 99th percentile is dark.
    EXPECT_EQ(stats.p99[0], 0);
    EXPECT_EQ(stats.peak[0], 130);
    EXPECT_EQ(stats.peak[2], 240);
    // With a threshold of 4 x 2 = 8, exactly the 60 spot positions are lit, neighbours of 40
    // included.
    EXPECT_DOUBLE_EQ(stats.litFraction, 60.0 / 120000);
    EXPECT_DOUBLE_EQ(stats.saturatedFraction, 1.0 / 120000);
  }

  // Without a count, 1 % of the positions: as dark as the 99th percentile.
  SparsePair pair;
  const FramePlanes dark = pair.dark.view();
  const FramePlanes lit = pair.lit.view();
  LevelStats stats;
  ASSERT_EQ(calib_level_stats(&dark, &lit, &noise, 4.0, &stats), 1);
  // 1 % of 120000 positions is 1200. With only 20 nonzero red differences, the 1200th largest is
  // 0.
  EXPECT_EQ(stats.litPositions, 1200);
  EXPECT_EQ(stats.lit[0], 0);

  // No lit positions is unusable input.
  stats.litPositions = 7;
  EXPECT_EQ(calib_level_stats_lit(&dark, &lit, &noise, 4.0, 0, &stats), 0);
  EXPECT_EQ(calib_level_stats_lit(&dark, &lit, &noise, 4.0, -3, &stats), 0);
  EXPECT_EQ(calib_level_stats_lit(&dark, &lit, &noise, 4.0, 4, nullptr), 0);
  EXPECT_EQ(stats.litPositions, 7);
}

// A 200 x 100 frame, dark at 10. Red: spots rising by 30, 60, 90 and 120
// whose four neighbours rise by half as much, a clipped 3 x 3 top at 255,
// a spot rising by 40 two positions from the one of 90 (inside its
// window), and a second spot of 60 five positions from the first (outside
// it). Green: one spot rising by 50, one by 12 (under a floor of 16). Blue:
// nothing lit.
struct SpotPair {
  SpotPair() : dark(200, 100, 10, 10, 10), lit(200, 100, 10, 10, 10) {
    // Row-major index in a frame 200 wide.
    const auto at = [](int x, int y) { return y * 200 + x; };
    // Neighbours take the larger of their value and half the rise, so a spot drawn later never
    // dims a neighbour another spot already raised.
    const auto spot = [&](int c, int x, int y, int rise) {
      lit.planes[c][at(x, y)] = static_cast<std::uint8_t>(10 + rise);
      for (const int next : {-1, 1, -200, 200}) {
        lit.planes[c][at(x, y) + next] =
            std::max(lit.planes[c][at(x, y) + next],
                     static_cast<std::uint8_t>(10 + rise / 2));
      }
    };
    spot(0, 20, 20, 30);
    spot(0, 60, 20, 60);
    // Five columns from the first spot of 60: outside its radius-3 window, so a centre of its own.
    // It is within the shadow radius, but at equal light it stays.
    spot(0, 65, 20, 60);
    spot(0, 100, 20, 90);
    // Two columns and one row from the spot of 90, inside its window, so it is not the window's
    // largest and is no centre. 40 is above 90 / 3, so only the window rule drops it.
    spot(0, 102, 21, 40);
    spot(0, 140, 20, 120);
    // A flat clipped top of nine positions at d 245 counts as one spot, and its lit 255 is at
    // least kCalibSaturatedValue.
    for (int y = 59; y <= 61; ++y) {
      for (int x = 99; x <= 101; ++x) lit.planes[0][at(x, y)] = 255;
    }
    spot(1, 20, 70, 50);
    // A rise of 12 is under the floor of 16 with noise but above the floor of 8 without it.
    spot(1, 60, 70, 12);
  }
  TestFrame dark;
  TestFrame lit;
};

TEST(CalibSpotTest, DimmestSpotsAreMeasuredOnTheirCentres) {
  // 7.5 x 8 / 3.861 = 15.5: a floor of 16.
  NoiseStats noise;
  for (double& spread : noise.spread) spread = 8;
  noise.frameCount = 5;
  struct Case {
    const char* name;
    const NoiseStats* noise;
    std::int64_t expected;
    std::int32_t spots[3];
    double dimSpot[3];
    double saturated;  // of the kept spots
  };
  const Case cases[] = {
      // Red: 30, 60, 60, 90, 120 and the clipped top (245); the dimmest
      // twentieth of six is one spot.
      {"every spot", &noise, 100, {6, 1, 0}, {30, 50, 0}, 1.0 / 7},
      // The brightest three of red: 245, 120 and 90.
      {"as many as the pixels that light up",
       &noise,
       3,
       {3, 1, 0},
       {90, 50, 0},
       1.0 / 4},
      {"the brightest alone", &noise, 1, {1, 1, 0}, {245, 50, 0}, 1.0 / 2},
      // Without noise the floor is 8: so is the dim green spot.
      {"without noise", nullptr, 100, {6, 2, 0}, {30, 12, 0}, 1.0 / 8},
  };
  // Red keeps 30, 60, 60, 90, 120 and 245. A twentieth of six rounds to at least one spot, so
  // dimSpot is 30. Green keeps only 50. The clipped top is the one saturated kept spot: 1 / (6 +
  // 1) = 1/7. With expected 3, red keeps 245, 120 and 90 beside green's 50, giving 1/4.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpotPair pair;
    const FramePlanes dark = pair.dark.view();
    const FramePlanes lit = pair.lit.view();
    LevelStats stats;
    stats.level = 200;
    // Spot stats must leave the non-spot fields alone, so this sentinel must survive.
    stats.lit[0] = 77;
    ASSERT_EQ(calib_spot_stats(&dark, &lit, c.noise, c.expected, &stats), 1);
    EXPECT_EQ(stats.level, 200);
    EXPECT_EQ(stats.lit[0], 77);
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_EQ(stats.spots[ch], c.spots[ch]) << "channel " << ch;
      EXPECT_EQ(stats.dimSpot[ch], c.dimSpot[ch]) << "channel " << ch;
    }
    EXPECT_DOUBLE_EQ(stats.spotSaturatedFraction, c.saturated);
  }

  // Many spots: the dimmest twentieth, not the dimmest one.
  TestFrame dark(400, 40, 0, 0, 0);
  TestFrame lit(400, 40, 0, 0, 0);
  // 40 blue spots rising 100..139 on a dark of 0, nine columns apart, beyond both the window and
  // the shadow radius. A twentieth of 40 is 2 spots, the larger of which is 101. The brightest
  // two, 138 and 139, over 16 are far below 100, so none is dropped as faint.
  for (int k = 0; k < 40; ++k) {
    lit.planes[2][20 * 400 + 5 + 9 * k] = static_cast<std::uint8_t>(100 + k);
  }
  const FramePlanes darkView = dark.view();
  const FramePlanes litView = lit.view();
  LevelStats stats;
  ASSERT_EQ(calib_spot_stats(&darkView, &litView, &noise, 1000, &stats), 1);
  EXPECT_EQ(stats.spots[2], 40);
  EXPECT_EQ(stats.dimSpot[2], 101);  // 2 of 40 stay at or below it

  // A red pixel greyed as H.264 greys a spot of a pixel or two: the green
  // it shows is no green spot but the light of another colour, brighter
  // here than the one green spot.
  TestFrame greyDark(100, 40, 0, 0, 0);
  TestFrame grey(100, 40, 0, 0, 0);
  // At this position green and blue are below red, so neither is a spot of its own colour; the
  // lone green of 40 elsewhere is. Blue gets no spot at all.
  grey.planes[0][20 * 100 + 20] = 120;
  grey.planes[1][20 * 100 + 20] = 60;
  grey.planes[2][20 * 100 + 20] = 55;
  grey.planes[1][20 * 100 + 60] = 40;
  const FramePlanes greyDarkView = greyDark.view();
  const FramePlanes greyView = grey.view();
  LevelStats greyed;
  ASSERT_EQ(calib_spot_stats(&greyDarkView, &greyView, &noise, 10, &greyed), 1);
  EXPECT_EQ(greyed.spots[0], 1);
  EXPECT_EQ(greyed.dimSpot[0], 120);
  EXPECT_EQ(greyed.spots[1], 1);
  EXPECT_EQ(greyed.dimSpot[1], 40);
  EXPECT_EQ(greyed.spots[2], 0);

  // Nor is the tail of a brighter spot beside it, nor a mark far fainter
  // than the channel's brightest spots: red spots of 200, one 5 px from a
  // tail of 60 (below a third of 200), and a lone 10 (below a sixteenth of
  // 200, above the floor of 8 without noise).
  TestFrame marks(200, 40, 0, 0, 0);
  // With no noise the floor is 8. The 60 five columns from a 200 lies outside the window but
  // within the shadow radius, and is below 200 / 3 = 66.7, so it is dropped. The lone 10 is above
  // the floor but below 200 / 16 = 12.5, so it is dropped too, leaving three spots of 200.
  for (const int x : {20, 60, 100}) marks.planes[0][20 * 200 + x] = 200;
  marks.planes[0][20 * 200 + 25] = 60;
  marks.planes[0][20 * 200 + 160] = 10;
  TestFrame marksDark(200, 40, 0, 0, 0);
  const FramePlanes marksView = marks.view();
  const FramePlanes marksDarkView = marksDark.view();
  LevelStats marked;
  ASSERT_EQ(calib_spot_stats(&marksDarkView, &marksView, nullptr, 10, &marked),
            1);
  EXPECT_EQ(marked.spots[0], 3);
  EXPECT_EQ(marked.dimSpot[0], 200);

  SpotPair pair;
  FramePlanes good = pair.dark.view();
  FramePlanes spoilt = pair.lit.view();
  spoilt.g = nullptr;
  // A sentinel every refused call below must leave at 9.
  stats.spots[0] = 9;
  EXPECT_EQ(calib_spot_stats(&good, &spoilt, &noise, 10, &stats), 0);
  EXPECT_EQ(calib_spot_stats(nullptr, &good, &noise, 10, &stats), 0);
  EXPECT_EQ(calib_spot_stats(&good, nullptr, &noise, 10, &stats), 0);
  // The same view as both frames is usable input: only the null record makes this call fail.
  EXPECT_EQ(calib_spot_stats(&good, &good, &noise, 10, nullptr), 0);
  // An expected count of 0 is refused even with good frames.
  EXPECT_EQ(calib_spot_stats(&good, &good, &noise, 0, &stats), 0);
  TestFrame small(5, 5, 0, 0, 0);
  const FramePlanes smallView = small.view();
  EXPECT_EQ(calib_spot_stats(&good, &smallView, &noise, 10, &stats), 0);
  EXPECT_EQ(stats.spots[0], 9);
}

// ---------------------------------------------------------------------------
// Choosing the level.

LevelStats level(std::uint8_t value, double p99, double saturated = 0.0,
                 double lit = 0.5) {
  // Only red's p99 is set; green and blue stay 0, so the largest p99 is red's unless a test sets
  // another channel.
  LevelStats s;
  s.level = value;
  s.p99[0] = p99;
  s.litFraction = lit;
  s.saturatedFraction = saturated;
  return s;
}

TEST(CalibPickTest, LowestLevelThatClearsTheNoiseUnsaturated) {
  // 4 x 5 makes a p99 threshold of 20 under the default options.
  const NoiseStats noise = noiseOf(5);  // threshold 20 by default
  const NoiseStats silent = noiseOf(0);
  LevelStats blueOnly = level(48, 0);
  blueOnly.p99[2] = 20;
  // Brace order is noiseFactor, maxSaturated, minLitFraction, with thresholdMargin left at its
  // default. strict needs a lit share of 0.3. lenient lowers the threshold to 2 x 5 = 10 and
  // allows saturation up to 0.5.
  const LevelPickOptions strict{4.0, 0.02, 0.3};
  const LevelPickOptions lenient{2.0, 0.5, 0.0};
  struct Case {
    const char* name;
    std::vector<LevelStats> levels;
    const NoiseStats* noise;
    const LevelPickOptions* options;
    std::int32_t index;
  };
  const Case cases[] = {
      {"qualifying at 96 and 128 only",
       {level(16, 3), level(32, 6), level(48, 10), level(64, 19.9),
        level(96, 25), level(128, 40), level(160, 55, 0.05),
        level(200, 70, 0.3), level(255, 90, 0.6)},
       &noise,
       nullptr,
       4},
      {"none qualifies",
       {level(16, 3), level(64, 19), level(255, 90, 0.6)},
       &noise,
       nullptr,
       -1},
      {"listed out of order: the smallest level wins",
       {level(128, 40), level(96, 25), level(64, 30)},
       &noise,
       nullptr,
       2},
      {"equal levels: the first",
       {level(96, 25), level(96, 90)},
       &noise,
       nullptr,
       0},
      {"the largest of the three channels counts",
       {blueOnly},
       &noise,
       nullptr,
       0},
      {"without noise the threshold is 8",
       {level(16, 7.9), level(32, 8)},
       nullptr,
       nullptr,
       1},
      {"the threshold is at least 1",
       {level(16, 0.5), level(32, 1)},
       &silent,
       nullptr,
       1},
      {"saturation of exactly 2 % still qualifies",
       {level(16, 30, 0.021), level(32, 30, 0.02)},
       &noise,
       nullptr,
       1},
      {"options: a smallest lit share",
       {level(16, 30, 0, 0.29), level(32, 30, 0, 0.3)},
       &noise,
       &strict,
       1},
      {"options: another noise factor and saturation limit",
       {level(16, 9.9, 0.4), level(32, 10, 0.4)},
       &noise,
       &lenient,
       1},
  };
  // In the first row, levels up to 64 stay below 20 (19.9 included), so 96 at index 4 is the first
  // to qualify. The saturated levels above it never matter, since the smallest qualifying level
  // wins.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calib_pick_level(c.levels.data(),
                               static_cast<std::int32_t>(c.levels.size()),
                               c.noise, c.options),
              c.index);
  }
  const LevelStats one = level(16, 90);
  // A null array and a zero count both give -1.
  EXPECT_EQ(calib_pick_level(nullptr, 1, &noise, nullptr), -1);
  EXPECT_EQ(calib_pick_level(&one, 0, &noise, nullptr), -1);
}

// A level whose dimmest lit spots reach `red`, `green` and `blue`, with
// `spots` spots in each channel whose dimmest value is positive.
LevelStats spotLevel(std::uint8_t value, double red, double green, double blue,
                     double spotSaturated = 0.0, double saturated = 0.0,
                     std::int32_t spots = 20) {
  // A channel has spots only where its dimmest value is positive, so 0 marks a channel without
  // spots. litFraction 0.001 passes the default lit share of 0 but fails a share of 0.002.
  LevelStats s;
  s.level = value;
  const double dim[3] = {red, green, blue};
  for (int c = 0; c < 3; ++c) {
    s.dimSpot[c] = dim[c];
    s.spots[c] = dim[c] > 0 ? spots : 0;
  }
  s.litFraction = 0.001;
  s.spotSaturatedFraction = spotSaturated;
  s.saturatedFraction = saturated;
  return s;
}

LevelStats grey(std::uint8_t value, double dim, double spotSaturated = 0.0,
                std::int32_t spots = 20) {
  // The same dimmest spot value in all three channels, with whole frames unsaturated.
  return spotLevel(value, dim, dim, dim, spotSaturated, 0.0, spots);
}

// A camera whose spread over five frames tells a deviation of `sigma`.
NoiseStats deviation(double sigma, std::int32_t frames = 5) {
  // The factor the noise floor divides a five-frame spread by, so a spread of sigma x 3.861 reads
  // as deviation sigma. The floor is then ceil(7.5 x sigma) within 4..200.
  constexpr double kRangeOfFive = 3.861;
  NoiseStats noise;
  for (double& spread : noise.spread) spread = sigma * kRangeOfFive;
  noise.spreadMax = noise.spread[0];
  noise.frameCount = frames;
  return noise;
}

TEST(CalibPickTest, LevelForTheDimmestSpotsUnclipped) {
  DecodeOptions defaults{};
  // Default thresholds of 80, 80 and 40 times the default margin of 1.5 want dimmest spots of 120,
  // 120 and 60.
  decode_default_options(&defaults);      // 80, 80, 40: 120, 120, 60 wanted
  const NoiseStats quiet = deviation(2);  // floors of 15
  const NoiseStats loud = deviation(12);  // floors of 90: 135 wanted
  LevelStats glare = grey(128, 200);
  glare.saturatedFraction = 0.03;
  // closer has a margin of 1.0 (wanting 80), noMargin one of 0, which falls back to 1.5, and lit a
  // lit share above spotLevel's 0.001.
  const LevelPickOptions closer{4.0, 0.02, 0.0, 1.0};
  const LevelPickOptions noMargin{4.0, 0.02, 0.0, 0.0};
  const LevelPickOptions lit{4.0, 0.02, 0.002, 1.5};
  const std::vector<LevelStats> rising = {grey(96, 100), grey(128, 125),
                                          grey(160, 150), grey(200, 190)};
  struct Case {
    const char* name;
    std::vector<LevelStats> levels;
    const NoiseStats* noise;
    const DecodeOptions* decoder;
    const LevelPickOptions* options;
    std::int32_t index;
  };
  const Case cases[] = {
      {"the lowest level with the margin", rising, &quiet, &defaults, nullptr,
       1},
      {"a null decoder means its defaults", rising, &quiet, nullptr, nullptr,
       1},
      {"exactly the margin qualifies",
       {grey(96, 119), grey(128, 120)},
       &quiet,
       &defaults,
       nullptr,
       1},
      {"every channel needs it: blue against its own threshold",
       {spotLevel(64, 200, 200, 59), spotLevel(96, 200, 200, 60)},
       &quiet,
       &defaults,
       nullptr,
       1},
      {"a channel without spots does not count",
       {spotLevel(64, 130, 0, 0)},
       &quiet,
       &defaults,
       nullptr,
       0},
      {"listed out of order: the smallest level wins",
       {grey(200, 190), grey(128, 125), grey(160, 150)},
       &quiet,
       &defaults,
       nullptr,
       1},
      {"no margin anywhere: the brightest level, however dim its spots",
       {grey(128, 20), grey(200, 31), grey(255, 40), grey(160, 25)},
       &quiet,
       &defaults,
       nullptr,
       2},
      {"the brightest spots clip: the next level",
       {grey(160, 30), grey(200, 38), grey(255, 48, 0.5)},
       &quiet,
       &defaults,
       nullptr,
       1},
      {"a fiftieth of the spots clipping is allowed",
       {grey(160, 30), grey(255, 48, 0.02)},
       &quiet,
       &defaults,
       nullptr,
       1},
      {"a clipping level with the margin is passed over",
       {grey(160, 130, 0.05), grey(200, 160)},
       &quiet,
       &defaults,
       nullptr,
       1},
      {"a glaring frame is passed over",
       {glare, grey(160, 150)},
       &quiet,
       &defaults,
       nullptr,
       1},
      // At 128 the dim pixels do not show yet; the bright ones alone have
      // the margin.
      {"a level that leaves spots in the dark is passed over",
       {grey(128, 125, 0.0, 40), grey(200, 30, 0.0, 60),
        grey(255, 38, 0.0, 60)},
       &quiet,
       &defaults,
       nullptr,
       2},
      {"a fiftieth fewer spots still shows them all",
       {grey(128, 125, 0.0, 49), grey(255, 38, 0.0, 50)},
       &quiet,
       &defaults,
       nullptr,
       0},
      {"below the noise floor everywhere: none",
       {grey(128, 10), grey(255, 14.9)},
       &quiet,
       &defaults,
       nullptr,
       -1},
      {"no spots: none", {grey(128, 0)}, &quiet, &defaults, nullptr, -1},
      {"a loud camera's floor raises the margin", rising, &loud, &defaults,
       nullptr, 2},
      {"a loud camera's floor is the least a level needs",
       {grey(128, 89), grey(160, 90)},
       &loud,
       &defaults,
       nullptr,
       1},
      {"without noise the decoder's thresholds are the floor",
       {spotLevel(128, 79, 79, 40), spotLevel(160, 100, 100, 50)},
       nullptr,
       &defaults,
       nullptr,
       1},
      {"options: another margin", rising, &quiet, &defaults, &closer, 0},
      {"options: a margin of 0 means 1.5", rising, &quiet, &defaults, &noMargin,
       1},
      {"options: a smallest lit share", rising, &quiet, &defaults, &lit, -1},
  };
  // rising with quiet first reaches 120 at 125, index 1. loud wants max(90, 80) x 1.5 = 135 and
  // max(90, 40) x 1.5 = 135, first reached at 150, index 2. In the dark row, the usable entry with
  // the most spots has 60, and 60 - 1.2 excludes 40. Neither remaining entry reaches 120, so the
  // largest usable level, 255, wins.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calib_pick_lit_level(c.levels.data(),
                                   static_cast<std::int32_t>(c.levels.size()),
                                   c.noise, c.decoder, c.options),
              c.index);
  }
  // A null array and a zero count give -1 even with good noise and decoder.
  EXPECT_EQ(calib_pick_lit_level(nullptr, 1, &quiet, &defaults, nullptr), -1);
  EXPECT_EQ(calib_pick_lit_level(rising.data(), 0, &quiet, &defaults, nullptr),
            -1);
}

// ---------------------------------------------------------------------------
// The decoder's thresholds from the noise and the spots.

TEST(CalibThresholdTest, NoiseFloorInDeviationsOfTheSpread) {
  struct Case {
    const char* name;
    double spread;
    std::int32_t frames;
    std::int32_t floor;
  };
  // Each floor is ceil(7.5 x spread / factor) for the frame count, within 4..200. A spread that is
  // 0 or NaN gives 4, and an infinite one the cap.
  const Case cases[] = {
      // 7.5 x 8 / 3.861 = 15.5.
      {"five frames", 8, 5, 16},
      // 7.5 x 8 / 2.770 = 21.7: two frames' range understates the noise.
      {"two frames", 8, 2, 22},
      // 7.5 x 8 / 4.623 = 13.0, the last entry of the table.
      {"more frames than the table", 8, 40, 13},
      {"a quiet camera: the least floor", 1, 5, 4},
      {"no spread", 0, 5, 4},
      {"a spread that is not a number", kNaN, 5, 4},
      {"a loud camera: the cap", 120, 5, 200},
      {"an infinite spread: the cap", std::numeric_limits<double>::infinity(),
       5, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoiseStats noise;
    noise.spread[1] = c.spread;
    noise.frameCount = c.frames;
    EXPECT_EQ(calib_noise_floor(&noise, 1), c.floor);
    // Red's spread is never set here, so its floor stays at the least, 4, in every row.
    EXPECT_EQ(calib_noise_floor(&noise, 0), 4);
  }
  // No noise at all gives kCalibThresholdWithoutNoise.
  EXPECT_EQ(calib_noise_floor(nullptr, 0), 8);
}

TEST(CalibThresholdTest, NoiseAndDimSpotsSetThresholdsAndLimits) {
  // ceil(7.5 x sigma) gives floors of 4 (raised from 0), 15, 105 and 300, the last capped at 200.
  const NoiseStats silent = deviation(0);  // floors of 4
  const NoiseStats quiet = deviation(2);   // floors of 15
  const NoiseStats loud = deviation(14);   // floors of 105
  const NoiseStats deafening = deviation(40);
  NoiseStats noisyBlue = deviation(0);
  // Blue's floor is ceil(46.6) = 47, above its threshold of 40. Red and green spreads of 0 give 4,
  // so 80 stays.
  noisyBlue.spread[2] = 24;  // 7.5 x 24 / 3.861 = 46.6
  struct Case {
    const char* name;
    const NoiseStats* noise;
    std::vector<double> spots;  // empty: none measured
    std::int32_t before[3];
    std::int32_t after[3];
    // minMargin, minBitContrast, minMarginBlue, minBitContrastBlue after.
    std::int32_t limits[4];
  };
  // The near-noise row traced. Half of 20 is 10, raised to the floor of 15. Red's share is 15 /
  // (0.4 x 80) = 0.46875, so minMargin 500 becomes 234 and minBitContrast 15 becomes 7. Blue's
  // share 15 / 16 = 0.9375 makes 250 into 234 and rounds 8 x 0.9375 = 7.5 back to 8.
  const Case cases[] = {
      {"no noise: the fixed thresholds",
       nullptr,
       {30, 30, 30},
       {80, 80, 40},
       {80, 80, 40},
       {500, 15, 250, 8}},
      {"noise without spots: the floor lies below",
       &quiet,
       {},
       {80, 80, 40},
       {80, 80, 40},
       {500, 15, 250, 8}},
      // Red and green at 20 are 0.625 of 0.4 x 80; blue's 20 is above
      // 0.4 x 40.
      {"dim spots lower the thresholds, the dimmest the limits too",
       &quiet,
       {40, 40, 40},
       {80, 80, 40},
       {20, 20, 20},
       {313, 9, 250, 8}},
      {"spots near the noise: down to the floor",
       &quiet,
       {20, 20, 20},
       {80, 80, 40},
       {15, 15, 15},
       {234, 7, 234, 8}},
      {"a quiet camera: down to the lowest threshold",
       &silent,
       {16, 16, 8},
       {80, 80, 40},
       {8, 8, 4},
       {125, 4, 63, 2}},
      {"bright spots never raise them",
       &quiet,
       {250, 250, 250},
       {80, 80, 40},
       {80, 80, 40},
       {500, 15, 250, 8}},
      {"half the dimmest spots, rounded up",
       &quiet,
       {101, 101, 61},
       {80, 80, 40},
       {51, 51, 31},
       {500, 15, 250, 8}},
      {"the lower of red and green lowers the general limits",
       &quiet,
       {40, 100, 0},
       {80, 80, 40},
       {20, 50, 40},
       {313, 9, 250, 8}},
      {"a loud camera raises them, whatever the spots",
       &loud,
       {40, 40, 40},
       {80, 80, 40},
       {105, 105, 105},
       {500, 15, 250, 8}},
      {"a deafening camera: the cap",
       &deafening,
       {},
       {80, 80, 40},
       {200, 200, 200},
       {500, 15, 250, 8}},
      {"one loud channel",
       &noisyBlue,
       {},
       {80, 80, 40},
       {80, 80, 47},
       {500, 15, 250, 8}},
      {"spots that are not positive are not measured",
       &quiet,
       {0, -5, kNaN},
       {80, 80, 40},
       {80, 80, 40},
       {500, 15, 250, 8}},
      {"thresholds read as their low byte",
       &quiet,
       {},
       {256 + 60, 80, 40},
       {60, 80, 40},
       {500, 15, 250, 8}},
  };
  // Options are rebuilt from the defaults every case, so limits lowered in one row never carry
  // into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeOptions options{};
    decode_default_options(&options);
    // Overwrites the default thresholds with the row's before values, including a value above 255
    // whose low byte, 316 & 255 = 60, is what counts.
    std::copy(std::begin(c.before), std::end(c.before), options.peakThreshold);
    calib_scan_thresholds(c.noise, c.spots.empty() ? nullptr : c.spots.data(),
                          &options);
    EXPECT_EQ(options.peakThreshold[0], c.after[0]);
    EXPECT_EQ(options.peakThreshold[1], c.after[1]);
    EXPECT_EQ(options.peakThreshold[2], c.after[2]);
    EXPECT_EQ(options.minMargin, c.limits[0]);
    EXPECT_EQ(options.minBitContrast, c.limits[1]);
    EXPECT_EQ(options.minMarginBlue, c.limits[2]);
    EXPECT_EQ(options.minBitContrastBlue, c.limits[3]);
  }

  // A blue limit taken from the general one keeps its value when only red
  // and green are lowered.
  DecodeOptions options{};
  decode_default_options(&options);
  // 0 and -1 are both not positive, so both blue limits take the general ones, 500 and 15.
  options.minMarginBlue = 0;
  options.minBitContrastBlue = -1;
  const double redGreen[3] = {40, 40, 0};
  calib_scan_thresholds(&quiet, redGreen, &options);
  // Red and green at 20 give a share of 0.625 and 313, while blue, untouched, has its inherited
  // 500 and 15 written explicitly, so it no longer follows minMargin.
  EXPECT_EQ(options.minMargin, 313);
  EXPECT_EQ(options.minMarginBlue, 500);
  EXPECT_EQ(options.minBitContrastBlue, 15);
  // A null options must be returned from without any write.
  calib_scan_thresholds(&quiet, redGreen, nullptr);
}

}  // namespace
}  // namespace nsc
