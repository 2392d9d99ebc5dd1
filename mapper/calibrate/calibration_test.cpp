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

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A frame of three planes held by the test.
struct TestFrame {
  TestFrame(std::int32_t w, std::int32_t h, std::uint8_t r, std::uint8_t g,
            std::uint8_t b)
      : width(w),
        height(h),
        planes{std::vector<std::uint8_t>(static_cast<std::size_t>(w * h), r),
               std::vector<std::uint8_t>(static_cast<std::size_t>(w * h), g),
               std::vector<std::uint8_t>(static_cast<std::size_t>(w * h), b)} {}

  FramePlanes view() {
    return {width, height, planes[0].data(), planes[1].data(),
            planes[2].data()};
  }

  std::int32_t width;
  std::int32_t height;
  std::vector<std::uint8_t> planes[3];
};

// ---------------------------------------------------------------------------
// Percentiles.

TEST(CalibPercentileTest, FirstBinWhoseRunningSumReachesTheTarget) {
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
  std::vector<TestFrame> frames(3, TestFrame(10, 10, 20, 20, 20));
  for (int k = 0; k < 100; ++k) {
    const int ranges[3] = {k / 10, k < 6 ? 50 : 0, k < 5 ? 200 : 2};
    for (int c = 0; c < 3; ++c) {
      frames[1].planes[c][k] = static_cast<std::uint8_t>(20 + ranges[c]);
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
    std::vector<FramePlanes> views;
    for (TestFrame& f : frames) views.push_back(f.view());
    c.spoil(views);
    NoiseStats noise;
    noise.spreadMax = 77;
    EXPECT_EQ(calib_noise_stats(views.data(), c.count, &noise), 0);
    EXPECT_EQ(noise.spreadMax, 77);
  }
  std::vector<FramePlanes> views;
  for (TestFrame& f : frames) views.push_back(f.view());
  NoiseStats noise;
  EXPECT_EQ(calib_noise_stats(nullptr, 3, &noise), 0);
  EXPECT_EQ(calib_noise_stats(views.data(), 3, nullptr), 0);
}

// ---------------------------------------------------------------------------
// Level measurements.

// A 10 x 10 pair: red is 30 brighter at 50 positions, 200 brighter at one
// and unchanged elsewhere; green is dimmer everywhere (3 positions still at
// 250 in the lit frame, one at 249); blue is 7 brighter everywhere.
struct LevelPair {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LevelPair pair;
    const FramePlanes dark = pair.dark.view();
    const FramePlanes lit = pair.lit.view();
    LevelStats stats;
    stats.level = 96;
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
    EXPECT_DOUBLE_EQ(stats.litFraction, 60.0 / 120000);
    EXPECT_DOUBLE_EQ(stats.saturatedFraction, 1.0 / 120000);
  }

  // Without a count, 1 % of the positions: as dark as the 99th percentile.
  SparsePair pair;
  const FramePlanes dark = pair.dark.view();
  const FramePlanes lit = pair.lit.view();
  LevelStats stats;
  ASSERT_EQ(calib_level_stats(&dark, &lit, &noise, 4.0, &stats), 1);
  EXPECT_EQ(stats.litPositions, 1200);
  EXPECT_EQ(stats.lit[0], 0);

  // No lit positions is unusable input.
  stats.litPositions = 7;
  EXPECT_EQ(calib_level_stats_lit(&dark, &lit, &noise, 4.0, 0, &stats), 0);
  EXPECT_EQ(calib_level_stats_lit(&dark, &lit, &noise, 4.0, -3, &stats), 0);
  EXPECT_EQ(calib_level_stats_lit(&dark, &lit, &noise, 4.0, 4, nullptr), 0);
  EXPECT_EQ(stats.litPositions, 7);
}

// ---------------------------------------------------------------------------
// Choosing the level.

LevelStats level(std::uint8_t value, double p99, double saturated = 0.0,
                 double lit = 0.5) {
  LevelStats s;
  s.level = value;
  s.p99[0] = p99;
  s.litFraction = lit;
  s.saturatedFraction = saturated;
  return s;
}

TEST(CalibPickTest, LowestLevelThatClearsTheNoiseUnsaturated) {
  const NoiseStats noise = noiseOf(5);  // threshold 20 by default
  const NoiseStats silent = noiseOf(0);
  LevelStats blueOnly = level(48, 0);
  blueOnly.p99[2] = 20;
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calib_pick_level(c.levels.data(),
                               static_cast<std::int32_t>(c.levels.size()),
                               c.noise, c.options),
              c.index);
  }
  const LevelStats one = level(16, 90);
  EXPECT_EQ(calib_pick_level(nullptr, 1, &noise, nullptr), -1);
  EXPECT_EQ(calib_pick_level(&one, 0, &noise, nullptr), -1);
}

// A level whose lit positions reach `red`, `green` and `blue`.
LevelStats litLevel(std::uint8_t value, double red, double green, double blue,
                    double litSaturated = 0.0, double saturated = 0.0) {
  LevelStats s;
  s.level = value;
  s.lit[0] = red;
  s.lit[1] = green;
  s.lit[2] = blue;
  s.litPositions = 20;
  s.litFraction = 0.001;
  s.litSaturatedFraction = litSaturated;
  s.saturatedFraction = saturated;
  return s;
}

LevelStats grey(std::uint8_t value, double lit, double litSaturated = 0.0) {
  return litLevel(value, lit, lit, lit, litSaturated);
}

TEST(CalibPickTest, LevelTheDecoderFindsWithAMargin) {
  DecodeOptions defaults{};
  decode_default_options(&defaults);  // 80, 80, 40: 120, 120, 60 wanted
  DecodeOptions raised = defaults;
  raised.peakThreshold[0] = raised.peakThreshold[1] = 150;
  raised.peakThreshold[2] = 256 + 40;  // read as its low byte, 40
  LevelStats unlit = grey(32, 200);
  unlit.litPositions = 0;
  LevelStats glare = grey(128, 200);
  glare.saturatedFraction = 0.03;
  const LevelPickOptions closer{4.0, 0.02, 0.0, 1.0};
  const LevelPickOptions noMargin{4.0, 0.02, 0.0, 0.0};
  const LevelPickOptions lit{4.0, 0.02, 0.002, 1.5};
  const std::vector<LevelStats> rising = {grey(96, 100), grey(128, 125),
                                          grey(160, 150), grey(200, 190)};
  struct Case {
    const char* name;
    std::vector<LevelStats> levels;
    const DecodeOptions* decoder;
    const LevelPickOptions* options;
    std::int32_t index;
  };
  const Case cases[] = {
      {"the lowest level with the margin", rising, &defaults, nullptr, 1},
      {"a null decoder means its defaults", rising, nullptr, nullptr, 1},
      {"exactly the margin qualifies",
       {grey(96, 119), grey(128, 120)},
       &defaults,
       nullptr,
       1},
      {"every channel needs it: blue against its own threshold",
       {litLevel(64, 200, 200, 59), litLevel(96, 200, 200, 60)},
       &defaults,
       nullptr,
       1},
      {"listed out of order: the smallest level wins",
       {grey(200, 190), grey(128, 125), grey(160, 150)},
       &defaults,
       nullptr,
       1},
      {"no margin anywhere: the brightest level the decoder finds",
       {grey(128, 70), grey(200, 100), grey(255, 115), grey(160, 85)},
       &defaults,
       nullptr,
       2},
      {"the brightest clips: the next one",
       {grey(160, 85), grey(200, 100), grey(255, 130, 0.5)},
       &defaults,
       nullptr,
       1},
      {"a clipping level with the margin is passed over",
       {grey(160, 130, 0.05), grey(200, 160)},
       &defaults,
       nullptr,
       1},
      {"a glaring frame is passed over",
       {glare, grey(160, 150)},
       &defaults,
       nullptr,
       1},
      {"below the thresholds everywhere: none",
       {grey(128, 40), grey(255, 79)},
       &defaults,
       nullptr,
       -1},
      {"no lit positions: none", {unlit}, &defaults, nullptr, -1},
      {"thresholds raised by the noise", rising, &raised, nullptr, 3},
      {"options: another margin", rising, &defaults, &closer, 0},
      {"options: a margin of 0 means 1.5", rising, &defaults, &noMargin, 1},
      {"options: a smallest lit share", rising, &defaults, &lit, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calib_pick_lit_level(c.levels.data(),
                                   static_cast<std::int32_t>(c.levels.size()),
                                   c.decoder, c.options),
              c.index);
  }
  EXPECT_EQ(calib_pick_lit_level(nullptr, 1, &defaults, nullptr), -1);
  EXPECT_EQ(calib_pick_lit_level(rising.data(), 0, &defaults, nullptr), -1);
}

// ---------------------------------------------------------------------------
// Raising the decoder's thresholds.

TEST(CalibThresholdTest, NoiseOnlyRaisesTheThresholdsUpToTheCap) {
  struct Case {
    const char* name;
    double spread[3];
    double factor;
    std::int32_t before[3];
    std::int32_t after[3];
  };
  const Case cases[] = {
      {"spreads of 60 reach the cap",
       {60, 60, 60},
       4.0,
       {80, 80, 40},
       {200, 200, 200}},
      {"spreads of 5 give 20: nothing changes",
       {5, 5, 5},
       4.0,
       {80, 80, 40},
       {80, 80, 40}},
      {"a blue spread of 10 gives 40: not above",
       {0, 0, 10},
       4.0,
       {80, 80, 40},
       {80, 80, 40}},
      {"a blue spread above 10 raises blue",
       {0, 0, 10.1},
       4.0,
       {80, 80, 40},
       {80, 80, 41}},
      {"a factor of 0 means 4", {25, 0, 0}, 0.0, {80, 80, 40}, {100, 80, 40}},
      {"a negative factor means 4",
       {25, 0, 0},
       -1.0,
       {80, 80, 40},
       {100, 80, 40}},
      {"another factor", {45, 0, 0}, 2.0, {80, 80, 40}, {90, 80, 40}},
      {"thresholds above the cap stay",
       {60, 60, 60},
       4.0,
       {250, 80, 40},
       {250, 200, 200}},
      {"an infinite factor reaches the cap",
       {1, 0, 0},
       std::numeric_limits<double>::infinity(),
       {80, 80, 40},
       {200, 80, 40}},
      {"a spread that is not a number changes nothing",
       {kNaN, 30, 0},
       4.0,
       {80, 80, 40},
       {80, 120, 40}},
      {"a negative infinite spread changes nothing",
       {-std::numeric_limits<double>::infinity(), 0, 0},
       4.0,
       {80, 80, 40},
       {80, 80, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoiseStats noise;
    std::copy(std::begin(c.spread), std::end(c.spread), noise.spread);
    DecodeOptions options{};
    std::copy(std::begin(c.before), std::end(c.before), options.peakThreshold);
    calib_raise_thresholds(&noise, c.factor, &options);
    EXPECT_EQ(options.peakThreshold[0], c.after[0]);
    EXPECT_EQ(options.peakThreshold[1], c.after[1]);
    EXPECT_EQ(options.peakThreshold[2], c.after[2]);
  }
  DecodeOptions options{};
  decode_default_options(&options);
  calib_raise_thresholds(nullptr, 4.0, &options);
  EXPECT_EQ(options.peakThreshold[0], 80);
  NoiseStats noise;
  calib_raise_thresholds(&noise, 4.0, nullptr);
}

}  // namespace
}  // namespace nsc
