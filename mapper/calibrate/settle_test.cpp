#include "calibrate/settle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace nsc {
namespace {

using Rgb = std::array<double, 3>;
using Flood = std::vector<Rgb>;

constexpr Rgb kFailed = {-1, -1, -1};
constexpr int kProbes = 12;

// A grey probe.
Rgb grey(double v) { return {v, v, v}; }

// A flood whose light arrives at probe `arrival` (a jump of 30 in its own
// channel from a grey level of 10), keeps rising by 10 a probe and has
// settled from probe `plateau` on (> arrival), which repeats the probe
// before it. Floods light different emitters, so each has a channel.
Flood rising(int arrival, int plateau, int channel = 0, int count = kProbes) {
  Flood flood;
  double v = 10;
  for (int k = 0; k < count; ++k) {
    if (k == arrival) v = 40;
    if (k > arrival && k < plateau) v += 10;
    Rgb probe = grey(10);
    probe[static_cast<std::size_t>(channel)] = v;
    flood.push_back(probe);
  }
  return flood;
}

// Three floods that arrive and settle at the same probes, each in its own
// colour.
std::vector<Flood> floods3(int arrival, int plateau) {
  return {rising(arrival, plateau, 0), rising(arrival, plateau, 1),
          rising(arrival, plateau, 2)};
}

Flood flat(int count = kProbes) { return Flood(count, grey(10)); }
Flood failed(int count = kProbes) { return Flood(count, kFailed); }

std::vector<double> offsetsFrom(double first, double step,
                                int count = kProbes) {
  std::vector<double> offsets;
  for (int k = 0; k < count; ++k) offsets.push_back(first + k * step);
  return offsets;
}

// The flood-major means of `floods`, all of one length.
std::vector<double> meansOf(const std::vector<Flood>& floods) {
  std::vector<double> means;
  for (const Flood& flood : floods) {
    for (const Rgb& probe : flood)
      means.insert(means.end(), probe.begin(), probe.end());
  }
  return means;
}

struct EstimateCase {
  const char* name;
  std::vector<Flood> floods;
  std::vector<double> offsets;
  double gap;
  double delay;  // -1: none
  const char* status;
  std::vector<std::int32_t> arrivals;
  std::vector<std::int32_t> plateaus;
  double medianSettle;
  std::int32_t floodsWithArrival;
};

TEST(SettleEstimateTest, MethodsAndFallbacks) {
  // Rising floods hold their light to the last probe, so the lit window
  // ends one gap (less 0.04 s) after the probe before the arrival and
  // starts at the probe before the plateau; the delay is its middle.
  const std::vector<double> by20ms = offsetsFrom(0, 0.05);
  const std::vector<double> from0 = offsetsFrom(-0.0625, 0.0625);
  const EstimateCase cases[] = {
      {"plateau of 0.1 s inside a 0.2 s dwell: at least 0.12 s",
       floods3(1, 2),
       by20ms,
       0.2,
       0.12,
       "calibrated",
       {1, 1, 1},
       {2, 2, 2},
       0.1,
       3},
      {"a plateau after the next marker inside the lit window",
       floods3(2, 5),
       by20ms,
       0.2,
       (0.2 + 0.21) / 2,
       "calibrated",
       {2, 2, 2},
       {5, 5, 5},
       0.25,
       3},
      {"a latency of twice the gap",
       floods3(8, 10),
       by20ms,
       0.2,
       (0.45 + 0.51) / 2,
       "calibrated",
       {8, 8, 8},
       {10, 10, 10},
       0.5,
       3},
      {"no flood changes by more than the arrival threshold",
       {flat(), flat(), flat()},
       by20ms,
       0.2,
       -1,
       "static-fallback",
       {-1, -1, -1},
       {-1, -1, -1},
       -1,
       0},
      {"a flood with every probe failed and a flat one are left out",
       {failed(), flat(), rising(1, 3, 2)},
       by20ms,
       0.2,
       (0.1 + 0.16) / 2,
       "calibrated",
       {-1, -1, 1},
       {-1, -1, 3},
       0.15,
       1},
      {"two floods kept: the medians are the larger values",
       {rising(1, 2, 0), failed(), rising(1, 4, 2)},
       by20ms,
       0.3,
       (0.15 + 0.26) / 2,
       "calibrated",
       {1, -1, 1},
       {2, -1, 4},
       0.2,
       2},
      {"a rise longer than the dwell: the arrival rescues",
       floods3(2, 7),
       by20ms,
       0.2,
       (0.1 + 0.21) / 2,
       "arrival-rescue",
       {2, 2, 2},
       {7, 7, 7},
       0.35,
       3},
      {"an arrival at offset 0 gives no rescue",
       floods3(1, 6),
       from0,
       0.25,
       0.125,
       "mid-dwell-fallback",
       {1, 1, 1},
       {6, 6, 6},
       0.3125,
       3},
      {"a short gap: the 0.12 s least delay stays inside the window",
       floods3(1, 2),
       offsetsFrom(0, 0.025),
       0.1,
       0.06,
       "calibrated",
       {1, 1, 1},
       {2, 2, 2},
       0.05,
       3},
      {"identical floods: only the first one can be told apart",
       {rising(1, 2), rising(1, 2), rising(1, 2)},
       by20ms,
       0.2,
       0.12,
       "calibrated",
       {1, -1, -1},
       {2, -1, -1},
       0.1,
       1},
  };
  for (const EstimateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> means = meansOf(c.floods);
    const auto floods = static_cast<std::int32_t>(c.floods.size());
    std::vector<std::int32_t> arrivals(c.floods.size(), 99);
    std::vector<std::int32_t> plateaus(c.floods.size(), 99);
    SettleEstimate report;
    report.arrivalProbeIdx = arrivals.data();
    report.plateauProbeIdx = plateaus.data();
    const double delay = decode_estimate_settle(
        means.data(), floods, kProbes, c.offsets.data(), c.gap, &report);
    EXPECT_NEAR(delay, c.delay, 1e-12);
    EXPECT_NEAR(report.effectiveOffsetSec, c.delay, 1e-12);
    EXPECT_EQ(report.medianGapSec, c.gap);
    EXPECT_NEAR(report.medianSettleSec, c.medianSettle, 1e-12);
    EXPECT_EQ(report.floodsWithArrival, c.floodsWithArrival);
    EXPECT_EQ(arrivals, c.arrivals);
    EXPECT_EQ(plateaus, c.plateaus);
    EXPECT_STREQ(decode_settle_status(report), c.status);

    // Without a report, or with a report but no index arrays, the delay is
    // the same.
    EXPECT_EQ(decode_estimate_settle(means.data(), floods, kProbes,
                                     c.offsets.data(), c.gap, nullptr),
              delay);
    SettleEstimate bare;
    EXPECT_EQ(decode_estimate_settle(means.data(), floods, kProbes,
                                     c.offsets.data(), c.gap, &bare),
              delay);
  }
}

TEST(SettleEstimateTest, ThresholdsAreStrictAndSumAllThreeChannels) {
  struct Case {
    const char* name;
    Flood flood;
    std::int32_t arrival;
    std::int32_t plateau;
  };
  const Case cases[] = {
      {"a change of exactly 20 is no arrival, nor 8 a plateau",
       {grey(10),
        {30, 10, 10},
        {31, 10, 10},
        {39, 10, 10},
        {46, 10, 10},
        {46, 10, 10}},
       2,
       4},
      {"the arrival and plateau sums spread over the channels",
       {grey(10), grey(16), grey(17), {20, 14, 17}, {20, 14, 17}, {20, 14, 17}},
       2,
       3},
      {"failed probes are skipped: base, arrival and walk",
       {kFailed, grey(10), kFailed, grey(40), kFailed, grey(41)},
       3,
       5},
      {"a plateau follows a steady probe after the arrival",
       {grey(10), grey(30), grey(31), grey(31), kFailed, kFailed},
       1,
       2},
      {"a flood that never settles is left out",
       {grey(10), grey(40), grey(60), grey(80), grey(100), kFailed},
       -1,
       -1},
      {"an arrival on the last probe has no plateau",
       {grey(10), grey(10), grey(10), grey(10), grey(10), grey(50)},
       -1,
       -1},
      {"a steady dim level is no plateau when a brighter one follows",
       {grey(10), grey(16), grey(16), grey(60), grey(60), grey(60)},
       3,
       4},
  };
  const std::vector<double> offsets = offsetsFrom(0, 0.05, 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.flood.size(), offsets.size());
    const std::vector<double> means = meansOf({c.flood});
    std::int32_t arrival = 99;
    std::int32_t plateau = 99;
    SettleEstimate report;
    report.arrivalProbeIdx = &arrival;
    report.plateauProbeIdx = &plateau;
    const double delay = decode_estimate_settle(means.data(), 1, 6,
                                                offsets.data(), 1.0, &report);
    EXPECT_EQ(arrival, c.arrival);
    EXPECT_EQ(plateau, c.plateau);
    if (c.plateau < 0) {
      EXPECT_EQ(delay, -1.0);
      continue;
    }
    EXPECT_DOUBLE_EQ(report.medianSettleSec, offsets[c.plateau]);
    EXPECT_GT(delay, 0);
  }
}

// The picture a camera shows of a scan's patterns over its lit area: frame
// 0 dark, frames 1 to 3 the red, green and blue floods, then patterns that
// light part of the prop, one every `gap` seconds from marker 0 at 0 s;
// dark before. At time t it shows the frame sent `latency` earlier, reached
// linearly over `rise` from the frame before it.
Rgb pictureAt(double t, double latency, double rise, double gap) {
  const auto frame = [](int i) -> Rgb {
    if (i < 1) return grey(8);
    if (i == 1) return {82, 8, 8};
    if (i == 2) return {8, 82, 8};
    if (i == 3) return {8, 8, 82};
    return i % 2 == 0 ? Rgb{30, 20, 25} : Rgb{15, 28, 20};
  };
  const double shown = t - latency;
  if (shown < 0) return frame(-1);
  const int i = static_cast<int>(std::floor(shown / gap));
  const double f = std::min(1.0, (shown - i * gap) / rise);
  const Rgb from = frame(i - 1);
  const Rgb to = frame(i);
  Rgb p;
  for (std::size_t c = 0; c < 3; ++c) p[c] = from[c] + (to[c] - from[c]) * f;
  return p;
}

TEST(SettleEstimateTest, LatenciesBeyondTheGapPickTheRightPattern) {
  const double gap = 0.2;
  const std::vector<double> offsets = decode_settle_probe_offsets(gap);
  const auto probes = static_cast<std::int32_t>(offsets.size());
  for (const double latency : {0.03, 0.1, 0.25, 0.5, 0.8}) {
    for (const double rise : {0.02, 0.05, 0.08}) {
      SCOPED_TRACE("latency " + std::to_string(latency) + " s, rise " +
                   std::to_string(rise) + " s");
      std::vector<Flood> floods(3);
      for (int f = 0; f < 3; ++f) {
        for (const double offset : offsets) {
          floods[static_cast<std::size_t>(f)].push_back(
              pictureAt((f + 1) * gap + offset, latency, rise, gap));
        }
      }
      const std::vector<double> means = meansOf(floods);
      SettleEstimate report;
      const double delay = decode_estimate_settle_with(
          means.data(), 3, probes, offsets.data(), gap,
          decode_settle_thresholds(means.data(), 3, probes), &report);
      EXPECT_STREQ(decode_settle_status(report), "calibrated");
      EXPECT_EQ(report.floodsWithArrival, 3);
      // Marker i plus the delay shows pattern i fully lit, not i + 1.
      EXPECT_GE(delay, latency + rise);
      EXPECT_LE(delay, latency + gap);
      EXPECT_NEAR(report.medianArrivalSec, latency, 1.5 / 30);
    }
  }
}

// A probe frame of 32 x 18 pixels in which 24 (4 %) show `lit` and the
// rest a background of 8 with a little fixed noise.
std::vector<std::uint8_t> sparseFrame(const Rgb& lit) {
  constexpr int kWidth = 32;
  constexpr int kHeight = 18;
  std::vector<std::uint8_t> bgra(4 * kWidth * kHeight);
  for (int k = 0; k < kWidth * kHeight; ++k) {
    const bool on = k % 32 == 5 || (k % 32 == 20 && k / 32 < 6);
    const auto level = [&](double v) {
      return static_cast<std::uint8_t>(on ? v : 8 + (k * 7) % 3);
    };
    bgra[4 * k] = level(lit[2]);
    bgra[4 * k + 1] = level(lit[1]);
    bgra[4 * k + 2] = level(lit[0]);
  }
  return bgra;
}

TEST(SettleEstimateTest, ASparsePropIsMeasuredOverItsLitArea) {
  const double gap = 0.2;
  const double latency = 0.26;
  const double rise = 0.06;
  const std::vector<double> offsets = decode_settle_probe_offsets(gap);
  const auto probes = static_cast<std::int32_t>(offsets.size());
  std::vector<std::vector<std::uint8_t>> frames;
  for (int f = 0; f < 3; ++f) {
    for (const double offset : offsets) {
      frames.push_back(
          sparseFrame(pictureAt((f + 1) * gap + offset, latency, rise, gap)));
    }
  }
  std::vector<const std::uint8_t*> views;
  for (const auto& frame : frames) views.push_back(frame.data());
  std::vector<std::uint8_t> mask;
  ASSERT_EQ(
      decode_settle_lit_mask(
          views.data(), static_cast<std::int32_t>(views.size()), 32, 18, &mask),
      24);

  std::vector<double> whole(frames.size() * 3);
  std::vector<double> masked(frames.size() * 3);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(decode_settle_frame_means(frames[i].data(), frames[i].size(), 32,
                                        18, &whole[3 * i]),
              1);
    ASSERT_EQ(decode_settle_masked_means(frames[i].data(), frames[i].size(), 32,
                                         18, mask.data(), &masked[3 * i]),
              1);
  }
  // Over the whole frame the floods barely move the means.
  SettleEstimate report;
  EXPECT_EQ(decode_estimate_settle(whole.data(), 3, probes, offsets.data(), gap,
                                   &report),
            -1.0);
  EXPECT_STREQ(decode_settle_status(report), "static-fallback");

  const SettleThresholds thresholds =
      decode_settle_thresholds(masked.data(), 3, probes);
  EXPECT_GT(thresholds.arrival, thresholds.plateau);
  const double delay = decode_estimate_settle_with(
      masked.data(), 3, probes, offsets.data(), gap, thresholds, &report);
  EXPECT_STREQ(decode_settle_status(report), "calibrated");
  EXPECT_GE(delay, latency + rise);
  EXPECT_LE(delay, latency + gap);
  EXPECT_EQ(report.arrivalThreshold, thresholds.arrival);
}

TEST(SettleProbesTest, LitMaskAndMaskedMeans) {
  // Two pixels: blue, green, red, unused; only the second one changes.
  const std::uint8_t dark[] = {8, 8, 8, 0, 8, 8, 8, 0};
  const std::uint8_t lit[] = {9, 8, 8, 0, 8, 8, 200, 0};
  const std::uint8_t* frames[] = {dark, nullptr, lit};
  std::vector<std::uint8_t> mask;
  EXPECT_EQ(decode_settle_lit_mask(frames, 3, 2, 1, &mask), 1);
  EXPECT_EQ(mask, (std::vector<std::uint8_t>{0, 1}));
  double rgb[3] = {};
  EXPECT_EQ(decode_settle_masked_means(lit, sizeof lit, 2, 1, mask.data(), rgb),
            1);
  EXPECT_DOUBLE_EQ(rgb[0], 200);
  EXPECT_DOUBLE_EQ(rgb[2], 8);

  struct Case {
    const char* name;
    std::vector<const std::uint8_t*> frames;
  };
  const Case cases[] = {
      {"one frame", {lit}},
      {"one frame and a null one", {lit, nullptr}},
      {"a change below the noise", {dark, dark}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_settle_lit_mask(c.frames.data(),
                                     static_cast<std::int32_t>(c.frames.size()),
                                     2, 1, &mask),
              0);
    EXPECT_EQ(mask, (std::vector<std::uint8_t>{0, 0}));
  }
  const std::uint8_t none[] = {0, 0};
  EXPECT_EQ(decode_settle_masked_means(lit, sizeof lit, 2, 1, none, rgb), 0);
  EXPECT_EQ(rgb[0], -1);
}

TEST(SettleEstimateTest, UnusableInputGivesNoDelayAndAResetReport) {
  const std::vector<double> means = meansOf({rising(1, 2), rising(1, 2)});
  const std::vector<double> offsets = offsetsFrom(0, 0.05);
  struct Case {
    const char* name;
    const double* means;
    std::int32_t floods;
    std::int32_t probes;
    const double* offsets;
  };
  const Case cases[] = {
      {"three probes", means.data(), 2, 3, offsets.data()},
      {"no flood", means.data(), 0, kProbes, offsets.data()},
      {"negative flood count", means.data(), -3, kProbes, offsets.data()},
      {"null means", nullptr, 2, kProbes, offsets.data()},
      {"null offsets", means.data(), 2, kProbes, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int32_t arrivals[2] = {7, 7};
    std::int32_t plateaus[2] = {7, 7};
    SettleEstimate report;
    report.medianSettleSec = 5;
    report.effectiveOffsetSec = 5;
    report.usedMidDwellFallback = 1;
    report.usedArrivalRescue = 1;
    report.floodsWithArrival = 5;
    report.arrivalProbeIdx = arrivals;
    report.plateauProbeIdx = plateaus;
    EXPECT_EQ(decode_estimate_settle(c.means, c.floods, c.probes, c.offsets,
                                     0.2, &report),
              -1.0);
    EXPECT_EQ(report.medianGapSec, 0.2);
    EXPECT_EQ(report.medianSettleSec, -1.0);
    EXPECT_EQ(report.effectiveOffsetSec, -1.0);
    EXPECT_EQ(report.usedMidDwellFallback, 0);
    EXPECT_EQ(report.usedArrivalRescue, 0);
    EXPECT_EQ(report.floodsWithArrival, 0);
    const std::int32_t reset = c.floods >= 2 ? -1 : 7;
    EXPECT_EQ(arrivals[0], reset);
    EXPECT_EQ(plateaus[1], reset);
    EXPECT_STREQ(decode_settle_status(report), "static-fallback");
  }
}

TEST(SettleEstimateTest, StatusFollowsTheReport) {
  SettleEstimate report;
  EXPECT_STREQ(decode_settle_status(report), "static-fallback");
  report.effectiveOffsetSec = 0.18;
  EXPECT_STREQ(decode_settle_status(report), "calibrated");
  report.usedMidDwellFallback = 1;
  EXPECT_STREQ(decode_settle_status(report), "mid-dwell-fallback");
  report.usedMidDwellFallback = 0;
  report.usedArrivalRescue = 1;
  EXPECT_STREQ(decode_settle_status(report), "arrival-rescue");
  report.effectiveOffsetSec = std::numeric_limits<double>::quiet_NaN();
  EXPECT_STREQ(decode_settle_status(report), "static-fallback");
}

TEST(SettleProbesTest, MedianGapTakesTheUpperMiddleInterval) {
  struct Case {
    const char* name;
    std::vector<double> markers;
    double gap;
  };
  const Case cases[] = {
      {"no marker", {}, 0.2},
      {"one marker", {3.0}, 0.2},
      {"odd interval count", {0, 0.2, 0.5, 0.6}, 0.2},
      {"even interval count: the upper one", {0, 0.1, 0.4}, 0.3},
      {"one interval", {1.0, 1.25}, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(
        decode_settle_median_gap(c.markers.data(),
                                 static_cast<std::int32_t>(c.markers.size())),
        c.gap);
  }
  EXPECT_EQ(decode_settle_median_gap(nullptr, 5), 0.2);
}

TEST(SettleProbesTest, OffsetsStepOneFrameUpToTheGapAndRange) {
  // Probes reach 1.1 s after the marker, so that a camera that shows the
  // light up to a second late is still measured.
  const std::vector<double> offsets = decode_settle_probe_offsets(0.2);
  ASSERT_EQ(offsets.size(), 34u);
  EXPECT_DOUBLE_EQ(offsets.front(), 0.0);
  EXPECT_NEAR(offsets.back(), 33.0 / 30, 1e-12);
  for (std::size_t k = 1; k < offsets.size(); ++k) {
    EXPECT_NEAR(offsets[k] - offsets[k - 1], 1.0 / 30, 1e-12);
  }

  struct Case {
    const char* name;
    double gap;
    std::size_t count;
  };
  const Case cases[] = {
      {"no gap: up to 1.1 s", 0.0, 34},
      {"a long gap: up to the gap and 0.45 s", 1.0, 44},
      {"a negative gap: still up to 1.1 s", -1.0, 34},
      {"a gap that is not a number", std::numeric_limits<double>::quiet_NaN(),
       0},
      {"markers far apart: bounded", 1e9, 300},
      {"an infinite gap: bounded, and it ends",
       std::numeric_limits<double>::infinity(), 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_settle_probe_offsets(c.gap).size(), c.count);
  }
}

TEST(SettleProbesTest, FrameMeansPerChannel) {
  // Two pixels: blue, green, red, unused.
  const std::uint8_t frame[] = {0, 10, 20, 255, 3, 30, 40, 0};
  double rgb[3] = {};
  EXPECT_EQ(decode_settle_frame_means(frame, sizeof frame, 2, 1, rgb), 1);
  EXPECT_DOUBLE_EQ(rgb[0], 30);
  EXPECT_DOUBLE_EQ(rgb[1], 20);
  EXPECT_DOUBLE_EQ(rgb[2], 1.5);

  struct Case {
    const char* name;
    const std::uint8_t* bgra;
    std::size_t bytes;
    std::int32_t width;
    std::int32_t height;
  };
  const Case cases[] = {
      {"no pixels", nullptr, 8, 2, 1},
      {"fewer bytes than pixels", frame, 7, 2, 1},
      {"zero width", frame, 8, 0, 1},
      {"negative height", frame, 8, 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double means[3] = {5, 5, 5};
    EXPECT_EQ(
        decode_settle_frame_means(c.bgra, c.bytes, c.width, c.height, means),
        0);
    EXPECT_EQ(means[0], -1);
    EXPECT_EQ(means[1], -1);
    EXPECT_EQ(means[2], -1);
  }
  EXPECT_EQ(decode_settle_frame_means(frame, sizeof frame, 2, 1, nullptr), 0);
}

}  // namespace
}  // namespace nsc

namespace nsc {
namespace {

// A frame of `width` x `height` dark pixels with padded rows, one pixel lit.
struct PoolCase {
  std::int32_t width, height, stride, maxDimension;
  std::int32_t litX, litY;
  std::int32_t poolWidth, poolHeight;
};

TEST(SettleMaxPoolTest, OneLitPixelSurvivesTheReduction) {
  const PoolCase cases[] = {
      {1920, 1080, 1920 * 4, 128, 1919, 1079, 128, 72},
      {960, 540, 960 * 4 + 16, 128, 333, 17, 120, 68},
      {320, 180, 320 * 4, 128, 0, 0, 107, 60},
      {100, 50, 100 * 4, 128, 99, 49, 100, 50},
  };
  for (const PoolCase& c : cases) {
    SCOPED_TRACE(c.width);
    std::vector<std::uint8_t> frame(
        static_cast<std::size_t>(c.stride) * c.height, 8);
    std::uint8_t* lit = frame.data() +
                        static_cast<std::size_t>(c.litY) * c.stride +
                        4 * static_cast<std::size_t>(c.litX);
    lit[0] = 30;   // blue
    lit[1] = 90;   // green
    lit[2] = 250;  // red
    std::vector<std::uint8_t> pooled;
    std::int32_t w = 0, h = 0;
    ASSERT_TRUE(decode_settle_max_pool(frame.data(), frame.size(), c.width,
                                       c.height, c.stride, c.maxDimension,
                                       &pooled, &w, &h));
    EXPECT_EQ(w, c.poolWidth);
    EXPECT_EQ(h, c.poolHeight);
    ASSERT_EQ(pooled.size(), static_cast<std::size_t>(w) * h * 4);
    int litCells = 0;
    for (std::size_t i = 0; i < pooled.size(); i += 4) {
      if (pooled[i + 2] == 250) {
        ++litCells;
        EXPECT_EQ(pooled[i + 1], 90);
        EXPECT_EQ(pooled[i], 30);
      } else {
        EXPECT_EQ(pooled[i + 2], 8);
      }
      EXPECT_EQ(pooled[i + 3], 255);
    }
    EXPECT_EQ(litCells, 1);
  }

  std::vector<std::uint8_t> pooled(5, 1);
  std::int32_t w = 7, h = 7;
  const std::vector<std::uint8_t> small(4 * 10 * 10, 0);
  EXPECT_FALSE(decode_settle_max_pool(small.data(), small.size(), 10, 10, 36,
                                      128, &pooled, &w, &h));
  EXPECT_TRUE(pooled.empty());
  EXPECT_EQ(w, 0);
  EXPECT_FALSE(decode_settle_max_pool(small.data(), small.size() - 1, 10, 10,
                                      40, 128, &pooled, &w, &h));
  EXPECT_FALSE(
      decode_settle_max_pool(nullptr, 0, 10, 10, 40, 128, &pooled, &w, &h));
  EXPECT_FALSE(decode_settle_max_pool(small.data(), small.size(), 10, 10, 40, 0,
                                      &pooled, &w, &h));
}

}  // namespace
}  // namespace nsc

namespace nsc {
namespace {

// A pooled probe grid of pixels shown one pattern after another, as the
// scan run probes it: the scan's patterns are the dim baseline, the three
// floods and then bit frames, each `dwell` seconds long and seen `latency`
// seconds after its marker. Cell i holds one pixel whose colour slots
// light the camera channels order[i] (a port's colour order); its bit
// frames light it in slot i % 3 or not at all. `gain` scales each probe of
// a cell (a spot on a shaking picture lands on the cell with its peak or
// its flank).
struct ColourRig {
  static constexpr double kDwell = 0.2;
  static constexpr int kBackground = 10;
  std::vector<std::array<int, 3>> order;  // per cell: slot -> channel
  double latency = 0.1;
  std::vector<double> gain;   // per probe frame, per cell; empty: 1
  bool singleColour = false;  // every slot lights the first channel

  // The camera value of channel c in cell i at `t` seconds after the
  // first marker (the baseline's).
  int value(std::size_t cell, int channel, double t, double g) const {
    const int pattern = static_cast<int>(std::floor((t - latency) / kDwell));
    int slot = -1;
    int level = 0;
    if (pattern == 0) {
      level = 12;  // the baseline lights every slot dimly
    } else if (pattern >= 1 && pattern <= 3) {
      slot = pattern - 1;
      level = 150;
    } else if (pattern >= 4 && (cell + static_cast<std::size_t>(pattern)) % 2) {
      slot = static_cast<int>(cell % 3);
      level = 150;
    }
    int lit = 0;
    for (int s = 0; s < 3; ++s) {
      const int shown =
          singleColour ? 0 : order[cell][static_cast<std::size_t>(s)];
      if (shown == channel && (pattern == 0 || s == slot)) lit += level;
    }
    return kBackground + static_cast<int>(lit * g);
  }

  // Flood-major probe frames (one row of cells) at `offsets` after each
  // flood's marker.
  std::vector<std::vector<std::uint8_t>> frames(
      const std::vector<double>& offsets) const {
    std::vector<std::vector<std::uint8_t>> out;
    for (int f = 0; f < 3; ++f) {
      for (std::size_t k = 0; k < offsets.size(); ++k) {
        std::vector<std::uint8_t> frame(order.size() * 4, 255);
        for (std::size_t i = 0; i < order.size(); ++i) {
          const std::size_t n = out.size() * order.size() + i;
          const double g = gain.empty() ? 1.0 : gain[n % gain.size()];
          const double t = (f + 1) * kDwell + offsets[k];
          for (int c = 0; c < 3; ++c) {
            frame[4 * i + static_cast<std::size_t>(2 - c)] =
                static_cast<std::uint8_t>(std::min(255, value(i, c, t, g)));
          }
        }
        out.push_back(std::move(frame));
      }
    }
    return out;
  }
};

std::vector<std::array<int, 3>> cellsOf(std::size_t count,
                                        std::array<int, 3> order) {
  return std::vector<std::array<int, 3>>(count, order);
}

struct ColourOutcome {
  std::vector<double> agreement;
  double delay;
  std::string status;
};

ColourOutcome checkColours(const ColourRig& rig, double estimate,
                           const std::vector<std::uint8_t>* mask = nullptr) {
  const std::vector<double> offsets = decode_settle_probe_offsets(0.2);
  const auto frames = rig.frames(offsets);
  std::vector<const std::uint8_t*> pointers;
  for (const auto& frame : frames) pointers.push_back(frame.data());
  ColourOutcome out;
  out.agreement = decode_settle_colour_agreement(
      pointers.data(), static_cast<std::int32_t>(offsets.size()),
      static_cast<std::int32_t>(rig.order.size()), 1,
      mask != nullptr ? mask->data() : nullptr);
  const char* status = nullptr;
  out.delay = decode_settle_colour_delay(out.agreement, offsets.data(),
                                         estimate, &status);
  out.status = status != nullptr ? status : "";
  return out;
}

// The delays at which every flood shows its own light: from the latency
// (plus one probe for the frame in the middle of the change) to one dwell
// later.
bool insideFloods(double delay, double latency) {
  return delay >= latency && delay <= latency + ColourRig::kDwell - 0.03;
}

TEST(SettleColourTest, ADelayOnePatternOffMovesIntoTheFloods) {
  const struct {
    const char* name;
    double latency;
    double estimate;
    const char* status;
  } cases[] = {
      {"right", 0.1, 0.2, kSettleColourConfirmed},
      {"one pattern late", 0.1, 0.4, kSettleColourMoved},
      {"one pattern early", 0.3, 0.15, kSettleColourMoved},
      {"late camera, two patterns late", 0.65, 1.05, kSettleColourMoved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ColourRig rig;
    rig.order = cellsOf(24, {0, 1, 2});
    rig.latency = c.latency;
    const ColourOutcome out = checkColours(rig, c.estimate);
    EXPECT_EQ(out.status, c.status);
    EXPECT_TRUE(insideFloods(out.delay, c.latency)) << out.delay;
    if (std::string(c.status) == kSettleColourConfirmed) {
      EXPECT_EQ(out.delay, c.estimate);
    }
  }
}

TEST(SettleColourTest, AgreementIsHighOnlyWhileEachFloodShows) {
  ColourRig rig;
  rig.order = cellsOf(30, {0, 1, 2});
  const ColourOutcome out = checkColours(rig, 0.2);
  const std::vector<double> offsets = decode_settle_probe_offsets(0.2);
  ASSERT_EQ(out.agreement.size(), offsets.size());
  for (std::size_t k = 0; k < offsets.size(); ++k) {
    SCOPED_TRACE(offsets[k]);
    // Exactly at a change the camera shows the earlier pattern.
    if (offsets[k] > rig.latency + 1e-9 &&
        offsets[k] < rig.latency + ColourRig::kDwell - 1e-9) {
      EXPECT_EQ(out.agreement[k], 1.0);
    } else if (offsets[k] > rig.latency + ColourRig::kDwell + 1e-9) {
      // One pattern later the third flood's cell shows a bit frame: dark,
      // or lit in the first or second flood's colour.
      EXPECT_LT(out.agreement[k], kSettleColourAgreement);
    }
  }
}

TEST(SettleColourTest, MixedColourOrdersAndAShakingPictureStillAgree) {
  ColourRig rig;
  for (std::size_t i = 0; i < 36; ++i) {
    // Ports of RGB, BRG and GRB pixels side by side.
    const std::array<int, 3> orders[] = {{0, 1, 2}, {2, 0, 1}, {1, 0, 2}};
    rig.order.push_back(orders[i / 12]);
  }
  // A spot whose peak or flank lands on its cell: the cell's brightness
  // changes up to fourfold from one probe to the next.
  for (int n = 0; n < 97; ++n)
    rig.gain.push_back(0.25 + 0.75 * ((n * 37) % 11) / 10.0);
  rig.latency = 0.13;
  const ColourOutcome out = checkColours(rig, 0.45);
  EXPECT_EQ(out.status, kSettleColourMoved);
  EXPECT_TRUE(insideFloods(out.delay, rig.latency)) << out.delay;
}

TEST(SettleColourTest,
     FloodsThatNeverShowTogetherFailAndTooFewCellsCannotTell) {
  {
    SCOPED_TRACE("every slot shows one colour");
    ColourRig rig;
    rig.order = cellsOf(24, {0, 1, 2});
    rig.singleColour = true;
    const ColourOutcome out = checkColours(rig, 0.2);
    EXPECT_EQ(out.status, kSettleColourFailed);
    EXPECT_EQ(out.delay, -1.0);
  }
  {
    SCOPED_TRACE("fewer cells than can be judged");
    ColourRig rig;
    rig.order = cellsOf(kSettleColourMinCells - 1, {0, 1, 2});
    const ColourOutcome out = checkColours(rig, 0.4);
    EXPECT_EQ(out.status, kSettleColourUnjudged);
    EXPECT_EQ(out.delay, 0.4);
    EXPECT_TRUE(std::all_of(out.agreement.begin(), out.agreement.end(),
                            [](double a) { return a == -1.0; }));
  }
  {
    SCOPED_TRACE("cells outside the mask are not judged");
    ColourRig rig;
    rig.order = cellsOf(24, {0, 1, 2});
    std::vector<std::uint8_t> mask(24, 0);
    std::fill(mask.begin(), mask.begin() + 4, 1);
    EXPECT_EQ(checkColours(rig, 0.4, &mask).status, kSettleColourUnjudged);
  }
  {
    SCOPED_TRACE("no probes");
    const char* status = nullptr;
    EXPECT_EQ(decode_settle_colour_delay({}, nullptr, 0.3, &status), 0.3);
    EXPECT_STREQ(status, kSettleColourUnjudged);
    EXPECT_TRUE(
        decode_settle_colour_agreement(nullptr, 4, 2, 2, nullptr).empty());
  }
}

// The room around the prop: how its light changes the whole picture from
// probe to probe.
struct Room {
  const char* name;
  double flickerAmplitude = 0;  // of the background of 60
  double flickerHz = 100;
  double exposureSec = 0.004;
  // Gain on the whole picture, lights too, swinging by this share over a
  // period of autoExposureSec.
  double autoExposureShare = 0;
  double autoExposureSec = 3;
};

// The ambient a probe `t` seconds after the first marker shows: the
// background's flicker averaged over the exposure, and the exposure's gain.
double flickerAt(const Room& room, double t) {
  if (room.flickerAmplitude == 0) return 0;
  const double w = 2 * std::acos(-1.0) * room.flickerHz;
  return room.flickerAmplitude *
         (std::cos(w * t) - std::cos(w * (t + room.exposureSec))) /
         (w * room.exposureSec);
}

double gainAt(const Room& room, double t) {
  return 1 + room.autoExposureShare *
                 std::sin(2 * std::acos(-1.0) * t / room.autoExposureSec);
}

// The probes of a ColourRig's 36 cells placed 4 and 8 cells apart on a
// pooled grid of 64 x 36 whose other cells show a background of 60 (with a
// little fixed noise) in `room`.
constexpr std::int32_t kRoomWidth = 64;
constexpr std::int32_t kRoomHeight = 36;

std::vector<std::vector<std::uint8_t>> roomProbes(
    const ColourRig& rig, const Room& room,
    const std::vector<double>& offsets) {
  const auto cells = rig.frames(offsets);
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t n = 0; n < cells.size(); ++n) {
    const double t = (n / offsets.size() + 1) * ColourRig::kDwell +
                     offsets[n % offsets.size()];
    const double ambient = flickerAt(room, t);
    const double gain = gainAt(room, t);
    std::vector<std::uint8_t> frame(4 * kRoomWidth * kRoomHeight, 255);
    for (std::int32_t k = 0; k < kRoomWidth * kRoomHeight; ++k) {
      const std::int32_t x = k % kRoomWidth;
      const std::int32_t y = k / kRoomWidth;
      const bool lit = x % 4 == 2 && x >= 10 && x < 58 && y % 8 == 6 && y < 30;
      const std::size_t cell =
          static_cast<std::size_t>((y / 8) * 12 + (x - 10) / 4);
      for (int c = 0; c < 3; ++c) {
        // The rig's cells stand on a background of its own.
        const double light =
            lit ? cells[n][4 * cell + static_cast<std::size_t>(c)] -
                      ColourRig::kBackground
                : 0;
        const double value =
            gain * (60 + (k * 7 + c) % 5 - 2 + ambient + light);
        frame[4 * static_cast<std::size_t>(k) + static_cast<std::size_t>(c)] =
            static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
      }
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Ambient light that changes the whole picture from probe to probe (mains
// flicker caught by a short exposure, a drifting automatic exposure) is
// taken off before the lit area and the means are measured: the floods are
// found where they light, at the delay a steady room gives.
TEST(SettleAmbientTest, AChangingRoomLeavesTheLitAreaAndTheFloods) {
  const Room rooms[] = {
      {.name = "steady room"},
      {.name = "flicker of 25 at 100 Hz, 4 ms", .flickerAmplitude = 25},
      {.name = "flicker of 25 at 120 Hz, 4 ms",
       .flickerAmplitude = 25,
       .flickerHz = 120},
      {.name = "slow auto exposure", .autoExposureShare = 0.3},
  };
  const std::vector<double> offsets = decode_settle_probe_offsets(0.2);
  const auto count = static_cast<std::int32_t>(offsets.size());
  ColourRig rig;
  rig.order = cellsOf(36, {0, 1, 2});
  for (const Room& room : rooms) {
    SCOPED_TRACE(room.name);
    auto frames = roomProbes(rig, room, offsets);
    const auto before = frames;
    std::vector<std::uint8_t*> pointers;
    for (auto& frame : frames) pointers.push_back(frame.data());
    EXPECT_EQ(decode_settle_match_ambient(
                  pointers.data(), static_cast<std::int32_t>(pointers.size()),
                  kRoomWidth, kRoomHeight),
              3 * count - 1);
    if (room.flickerAmplitude == 0 && room.autoExposureShare == 0) {
      EXPECT_EQ(frames, before);
    }
    const std::vector<const std::uint8_t*> views(pointers.begin(),
                                                 pointers.end());
    std::vector<std::uint8_t> mask;
    EXPECT_EQ(decode_settle_lit_mask(views.data(), 3 * count, kRoomWidth,
                                     kRoomHeight, &mask),
              36);
    std::vector<double> means(frames.size() * 3);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      ASSERT_EQ(decode_settle_masked_means(frames[i].data(), frames[i].size(),
                                           kRoomWidth, kRoomHeight, mask.data(),
                                           &means[3 * i]),
                1);
    }
    SettleEstimate report;
    const double estimate = decode_estimate_settle_with(
        means.data(), 3, count, offsets.data(), 0.2,
        decode_settle_thresholds(means.data(), 3, count), &report);
    EXPECT_STREQ(decode_settle_status(report), kSettleStatusCalibrated);
    const char* status = nullptr;
    const double delay = decode_settle_colour_delay(
        decode_settle_colour_agreement(views.data(), count, kRoomWidth,
                                       kRoomHeight, mask.data()),
        offsets.data(), estimate, &status);
    EXPECT_STREQ(status, kSettleColourConfirmed);
    EXPECT_TRUE(insideFloods(delay, rig.latency)) << delay;
  }
  std::uint8_t* none[] = {nullptr, nullptr};
  EXPECT_EQ(decode_settle_match_ambient(none, 2, kRoomWidth, kRoomHeight), 0);
  EXPECT_EQ(decode_settle_match_ambient(nullptr, 2, kRoomWidth, kRoomHeight),
            0);
}

}  // namespace
}  // namespace nsc

namespace nsc {
namespace {

TEST(SettleProbesTest, ProbesAreOrderedByTimeTiesFloodByFlood) {
  const double markers[3] = {1.0, 1.25, 1.5};
  const std::vector<double> offsets = {0.0, 0.25, 0.5};
  // Times: flood 0 at 1.0, 1.25, 1.5; flood 1 at 1.25, 1.5, 1.75; flood 2
  // at 1.5, 1.75, 2.0.
  EXPECT_EQ(decode_settle_probe_order(markers, 3, offsets),
            (std::vector<std::int32_t>{0, 1, 3, 2, 4, 6, 5, 7, 8}));
  // A flood without a marker (placed last) keeps its probes at the end.
  const double missing[3] = {1.0, std::numeric_limits<double>::max(), 1.125};
  EXPECT_EQ(decode_settle_probe_order(missing, 3, offsets),
            (std::vector<std::int32_t>{0, 6, 1, 7, 2, 8, 3, 4, 5}));
  EXPECT_TRUE(decode_settle_probe_order(nullptr, 3, offsets).empty());
  EXPECT_TRUE(decode_settle_probe_order(markers, 0, offsets).empty());
}

}  // namespace
}  // namespace nsc
