/*
 * Tests the settle module with GoogleTest, mostly as case tables run in a loop under SCOPED_TRACE.
 * Helpers build grey probe floods (rising, flat, failed), evenly spaced offsets and flattened
 * flood-major means. The estimator tests pass these through decode_estimate_settle and check the
 * report, the index arrays and the status label. Other tests cover the thresholds probe by probe,
 * the reset on unusable input, the status mapping, the median gap, the probe offsets and the frame
 * means.
 */
#include "engine/decode/settle.h"

#include <gtest/gtest.h>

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

// Every channel is negative, so the probe fails the red-mean validity check.
constexpr Rgb kFailed = {-1, -1, -1};
// At least the four probes the estimator requires.
constexpr int kProbes = 12;

// A grey probe.
Rgb grey(double v) { return {v, v, v}; }

// A flood whose light arrives at probe `arrival` (a jump of 3 * 30 from a
// level of 10), keeps rising by 3 * 10 a probe and has settled from probe
// `plateau` on (> arrival), which repeats the probe before it.
Flood rising(int arrival, int plateau, int count = kProbes) {
  // Each rise sums to 30, above the plateau threshold of 8, so the walk can only stop at
  // `plateau`, where the value repeats; with plateau = arrival + 1 the 40 itself repeats.
  Flood flood;
  double v = 10;
  for (int k = 0; k < count; ++k) {
    if (k == arrival) v = 40;
    if (k > arrival && k < plateau) v += 10;
    flood.push_back(grey(v));
  }
  return flood;
}

// A flat flood never passes the arrival threshold and a failed one has no valid base; the
// estimator skips both.
Flood flat(int count = kProbes) { return Flood(count, grey(10)); }
Flood failed(int count = kProbes) { return Flood(count, kFailed); }

std::vector<double> offsetsFrom(double first, double step,
                                int count = kProbes) {
  std::vector<double> offsets;
  // Each offset is first + k * step rather than a running sum, so multiples of 0.0625 stay exact.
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

// One estimator scenario: expected delay, status, per-flood indices (-1 where a flood is skipped),
// median plateau time and the count of floods kept.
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
  // Offsets 0, 0.05, ..., 0.55, so probe k sits at k * 0.05 s.
  const std::vector<double> by20ms = offsetsFrom(0, 0.05);
  // Sixteenths are exact, so offsets compare equal to the gap.
  const std::vector<double> by16th = offsetsFrom(0, 0.0625);
  // Starts one step below zero, so probe 1 sits at offset 0.
  const std::vector<double> from0 = offsetsFrom(-0.0625, 0.0625);
  // Traces: rising(1, 2) on by20ms puts the plateau at 0.1 s, and gap 0.2 gives min(0.26, 0.18) =
  // 0.18. rising(2, 5) has its plateau at 0.25 s, past the gap, so the arrival at 0.1 s gives (0.1
  // + 0.2) / 2 = 0.15. With two floods kept, plateaus 0.1 and 0.2 give the upper 0.2, and gap 0.3
  // gives min(0.46, 0.32). On from0 the plateau at probe 6 is 0.3125 and the arrival at probe 1 is
  // offset 0, so gap 0.25 falls to min(0.21, 0.125).
  const EstimateCase cases[] = {
      {"plateau of 0.1 s inside a 0.2 s dwell",
       {rising(1, 2), rising(1, 2), rising(1, 2)},
       by20ms,
       0.2,
       0.18,
       "calibrated",
       {1, 1, 1},
       {2, 2, 2},
       0.1,
       3},
      {"plateau of 0.25 s after a 0.2 s gap, arrival at 0.1 s",
       {rising(2, 5), rising(2, 5), rising(2, 5)},
       by20ms,
       0.2,
       0.15,
       "arrival-rescue",
       {2, 2, 2},
       {5, 5, 5},
       0.25,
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
       {failed(), flat(), rising(1, 2)},
       by20ms,
       0.2,
       0.18,
       "calibrated",
       {-1, -1, 1},
       {-1, -1, 2},
       0.1,
       1},
      {"two floods kept: the median is the larger plateau",
       {rising(1, 2), failed(), rising(1, 4)},
       by20ms,
       0.3,
       0.32,
       "calibrated",
       {1, -1, 1},
       {2, -1, 4},
       0.2,
       2},
      {"a plateau equal to the gap is not inside the dwell",
       {rising(1, 4), rising(1, 4), rising(1, 4)},
       by16th,
       0.25,
       (0.0625 + 0.25) / 2,
       "arrival-rescue",
       {1, 1, 1},
       {4, 4, 4},
       0.25,
       3},
      {"an arrival at offset 0 gives no rescue",
       {rising(1, 6), rising(1, 6), rising(1, 6)},
       from0,
       0.25,
       0.125,
       "mid-dwell-fallback",
       {1, 1, 1},
       {6, 6, 6},
       0.3125,
       3},
      {"an arrival at the gap gives no rescue",
       {rising(4, 6), rising(4, 6), rising(4, 6)},
       by16th,
       0.25,
       0.125,
       "mid-dwell-fallback",
       {4, 4, 4},
       {6, 6, 6},
       0.375,
       3},
      {"a short gap keeps the calibrated delay at 0.12 s",
       {rising(1, 2), rising(1, 2), rising(1, 2)},
       offsetsFrom(0, 0.025),
       0.1,
       0.12,
       "calibrated",
       {1, 1, 1},
       {2, 2, 2},
       0.05,
       3},
      {"a short gap keeps the mid-dwell delay at 0.12 s",
       {rising(5, 7), rising(5, 7), rising(5, 7)},
       by20ms,
       0.1,
       0.12,
       "mid-dwell-fallback",
       {5, 5, 5},
       {7, 7, 7},
       0.35,
       3},
  };
  for (const EstimateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> means = meansOf(c.floods);
    const auto floods = static_cast<std::int32_t>(c.floods.size());
    // Filled with 99, so the comparison shows every entry was written with -1 or an index.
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
    // Its index arrays stay null, so only the scalar fields can be written.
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
  // Traces against grey 10. First case: red 30 sums to exactly 20 and red 31 to 21, the arrival;
  // 39 then differs from 31 by 8, not below, and 46 from 39 by 7, the plateau. Second case: grey
  // 16 sums to 18 and grey 17 to 21, then {20, 14, 17} differs by 3 + 3 + 0 = 6. Third case: the
  // base is probe 1, probe 3 arrives, and probe 5 differs from it by 3.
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
       {grey(10), grey(16), grey(17), {20, 14, 17}, {20, 14, 17}, grey(99)},
       2,
       3},
      {"failed probes are skipped: base, arrival and walk",
       {kFailed, grey(10), kFailed, grey(40), kFailed, grey(41)},
       3,
       5},
      {"a walk that never settles ends on the last valid probe",
       {grey(10), grey(40), grey(60), grey(80), grey(100), kFailed},
       1,
       4},
      {"an arrival on the last probe is its own plateau",
       {grey(10), grey(10), grey(10), grey(10), grey(10), grey(50)},
       5,
       5},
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
    // A 1.0 s gap lies beyond every offset, so each case is calibrated and its delay is positive.
    const double delay = decode_estimate_settle(means.data(), 1, 6,
                                                offsets.data(), 1.0, &report);
    EXPECT_EQ(arrival, c.arrival);
    EXPECT_EQ(plateau, c.plateau);
    // The median plateau time of a single flood is its own plateau's offset.
    EXPECT_DOUBLE_EQ(report.medianSettleSec, offsets[c.plateau]);
    EXPECT_GT(delay, 0);
  }
}

TEST(SettleEstimateTest, UnusableInputGivesNoDelayAndAResetReport) {
  // Two valid floods, so only the argument under test makes the input unusable.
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
    // Non-default values, so the checks below show the reset.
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
    // The reset writes one entry per flood, so with 0 or -3 floods the arrays keep 7.
    const std::int32_t reset = c.floods >= 2 ? -1 : 7;
    EXPECT_EQ(arrivals[0], reset);
    EXPECT_EQ(plateaus[1], reset);
    EXPECT_STREQ(decode_settle_status(report), "static-fallback");
  }
}

TEST(SettleEstimateTest, StatusFollowsTheReport) {
  SettleEstimate report;
  // A default report has offset -1, which gives static.
  EXPECT_STREQ(decode_settle_status(report), "static-fallback");
  report.effectiveOffsetSec = 0.18;
  EXPECT_STREQ(decode_settle_status(report), "calibrated");
  report.usedMidDwellFallback = 1;
  EXPECT_STREQ(decode_settle_status(report), "mid-dwell-fallback");
  report.usedMidDwellFallback = 0;
  report.usedArrivalRescue = 1;
  EXPECT_STREQ(decode_settle_status(report), "arrival-rescue");
  // NaN fails the >= 0 comparison and is reported as static.
  report.effectiveOffsetSec = std::numeric_limits<double>::quiet_NaN();
  EXPECT_STREQ(decode_settle_status(report), "static-fallback");
}

TEST(SettleProbesTest, MedianGapTakesTheUpperMiddleInterval) {
  struct Case {
    const char* name;
    std::vector<double> markers;
    double gap;
  };
  // {0, 0.2, 0.5, 0.6} gives intervals sorted as 0.1, 0.2, 0.3, with 0.2 at index 1; {0, 0.1, 0.4}
  // gives 0.1 and 0.3 and returns the upper 0.3.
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
  // Null times fall back to the default even with a positive count.
  EXPECT_EQ(decode_settle_median_gap(nullptr, 5), 0.2);
}

TEST(SettleProbesTest, OffsetsStepOneFrameUpToTheGapAndRange) {
  const std::vector<double> offsets = decode_settle_probe_offsets(0.2);
  ASSERT_EQ(offsets.size(), 19u);
  EXPECT_DOUBLE_EQ(offsets.front(), 1.0 / 30);
  // Offsets are summed step by step, so the last one is compared within a tolerance.
  EXPECT_NEAR(offsets.back(), 19.0 / 30, 1e-12);
  for (std::size_t k = 1; k < offsets.size(); ++k) {
    EXPECT_NEAR(offsets[k] - offsets[k - 1], 1.0 / 30, 1e-12);
  }

  struct Case {
    const char* name;
    double gap;
    std::size_t count;
  };
  // With no gap the bound is 0.450001 s: 13/30 is 0.433 and 14/30 is 0.467. A negative or NaN gap
  // fails the first comparison, and 1e9 and infinity stop at the 300 cap.
  const Case cases[] = {
      {"no gap: up to 0.45 s", 0.0, 13},
      {"a gap that leaves no room for a probe", -1.0, 0},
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
  // Red is (20 + 40) / 2, green (10 + 30) / 2 and blue (0 + 3) / 2; the fourth bytes, 255 and 0,
  // play no part.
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
  // Seven bytes hold one whole pixel of the two needed.
  const Case cases[] = {
      {"no pixels", nullptr, 8, 2, 1},
      {"fewer bytes than pixels", frame, 7, 2, 1},
      {"zero width", frame, 8, 0, 1},
      {"negative height", frame, 8, 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pre-filled with 5 to show that each failure writes -1.
    double means[3] = {5, 5, 5};
    EXPECT_EQ(
        decode_settle_frame_means(c.bgra, c.bytes, c.width, c.height, means),
        0);
    EXPECT_EQ(means[0], -1);
    EXPECT_EQ(means[1], -1);
    EXPECT_EQ(means[2], -1);
  }
  // A null output returns 0 with nothing written.
  EXPECT_EQ(decode_settle_frame_means(frame, sizeof frame, 2, 1, nullptr), 0);
}

}  // namespace
}  // namespace nsc
