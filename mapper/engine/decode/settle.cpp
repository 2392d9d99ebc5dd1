/*
 * Turns probe colour means into a settle delay. Helpers in the anonymous namespace measure the
 * summed channel change between two probes, take upper medians and find each flood's arrival and
 * plateau probe. The result of decode_settle_median_gap feeds decode_settle_probe_offsets, and
 * decode_settle_frame_means yields one probe's three means. decode_estimate_settle takes
 * flood-major means together with those offsets, and decode_settle_status labels the report it
 * fills. Nothing is kept between calls.
 */
#include "engine/decode/settle.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace nsc {
namespace {

// The probe's three means; valid when red is 0 or more (not a number is
// not).
struct Probe {
  const double* rgb;
  bool valid() const { return rgb[0] >= 0; }
};

// (10,10,10) against (30,10,10) sums to 20, which is no arrival because the arrival test is
// strict.
double change(const Probe& a, const Probe& b) {
  return std::fabs(a.rgb[0] - b.rgb[0]) + std::fabs(a.rgb[1] - b.rgb[1]) +
         std::fabs(a.rgb[2] - b.rgb[2]);
}

// The median as the scan data defines it: the element at count / 2 of the
// sorted values, the upper middle one for an even count. Needs values.
template <typename T>
T upperMedian(std::vector<T> values) {
  // Sorting a by-value copy leaves the caller's order intact; of two values, index 1 takes the
  // larger.
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Arrival and plateau probe of one flood's K probes; false when the flood
// has no valid probe or never changes by more than the arrival threshold.
bool findArrivalAndPlateau(const double* means, std::int32_t probeCount,
                           std::int32_t* arrival, std::int32_t* plateau) {
  const auto probe = [means](std::int32_t k) {
    return Probe{means + std::size_t{3} * static_cast<std::size_t>(k)};
  };
  std::int32_t base = 0;
  while (base < probeCount && !probe(base).valid()) ++base;
  if (base == probeCount) return false;

  std::int32_t found = -1;
  // Begins at the base, whose change to itself is 0, so the arrival is always a later valid probe.
  for (std::int32_t k = base; k < probeCount && found < 0; ++k) {
    if (probe(k).valid() &&
        change(probe(k), probe(base)) > kSettleArrivalThreshold) {
      found = k;
    }
  }
  if (found < 0) return false;

  // Walks on from the arrival until a probe barely differs from the valid
  // one before it; without such a probe the last valid one is the plateau.
  std::int32_t reference = found;
  // Starting at the arrival makes an arrival on the last valid probe its own plateau.
  std::int32_t settled = found;
  for (std::int32_t k = found + 1; k < probeCount; ++k) {
    if (!probe(k).valid()) continue;
    // Set before the test, so the plateau is the probe that barely differs, not the one before it.
    settled = k;
    if (change(probe(k), probe(reference)) < kSettlePlateauThreshold) break;
    // Consecutive valid probes are compared: grey 40, 60, 80 differ by 60 each step and never
    // settle.
    reference = k;
  }
  *arrival = found;
  *plateau = settled;
  return true;
}

}  // namespace

double decode_settle_median_gap(const double* markerSeconds,
                                std::int32_t count) {
  if (markerSeconds == nullptr || count < 2) return kSettleDefaultGapSec;
  std::vector<double> gaps;
  gaps.reserve(static_cast<std::size_t>(count) - 1);
  for (std::int32_t i = 1; i < count; ++i) {
    gaps.push_back(markerSeconds[i] - markerSeconds[i - 1]);
  }
  // Markers 0, 0.1 and 0.4 give intervals 0.1 and 0.3; the upper one, 0.3, is returned.
  return upperMedian(std::move(gaps));
}

std::vector<double> decode_settle_probe_offsets(double medianGapSec) {
  const double last =
      medianGapSec + kSettleProbeRangeSec + kSettleProbeSlackSec;
  std::vector<double> offsets;
  // Offsets are summed, so they carry rounding; the slack keeps 19/30 for a 0.2 s gap. The size
  // cap also ends an infinite bound, and a NaN or negative bound gives no offsets.
  for (double offset = kSettleProbeStepSec;
       offset <= last &&
       offsets.size() < static_cast<std::size_t>(kSettleMaxProbes);
       offset += kSettleProbeStepSec) {
    offsets.push_back(offset);
  }
  return offsets;
}

int decode_settle_frame_means(const std::uint8_t* bgra, std::size_t byteCount,
                              std::int32_t width, std::int32_t height,
                              double* rgb) {
  if (rgb == nullptr) return 0;
  // Written before the other checks, so every failed call below leaves an invalid probe.
  rgb[0] = rgb[1] = rgb[2] = -1.0;
  if (bgra == nullptr || width < 1 || height < 1) return 0;
  const std::size_t pixels =
      static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // Dividing byteCount avoids overflowing 4 * pixels; 7 bytes hold 1 whole pixel, too few for 2.
  if (byteCount / 4 < pixels) return 0;
  std::uint64_t sums[3] = {0, 0, 0};
  for (std::size_t k = 0; k < pixels; ++k) {
    const std::uint8_t* pixel = bgra + 4 * k;
    sums[0] += pixel[2];
    sums[1] += pixel[1];
    sums[2] += pixel[0];
  }
  for (int c = 0; c < 3; ++c) {
    rgb[c] = static_cast<double>(sums[c]) / static_cast<double>(pixels);
  }
  return 1;
}

double decode_estimate_settle(const double* probeMeans, std::int32_t floodCount,
                              std::int32_t probeCount,
                              const double* probeOffsets, double medianGapSec,
                              SettleEstimate* report) {
  // Reset before the input checks, so every -1 return leaves this state. The index arrays get -1
  // for floodCount entries, and none when floodCount is 0 or negative.
  if (report != nullptr) {
    report->medianGapSec = medianGapSec;
    report->medianSettleSec = -1.0;
    report->effectiveOffsetSec = -1.0;
    report->usedMidDwellFallback = 0;
    report->usedArrivalRescue = 0;
    report->floodsWithArrival = 0;
    for (std::int32_t f = 0; f < floodCount; ++f) {
      if (report->arrivalProbeIdx != nullptr) report->arrivalProbeIdx[f] = -1;
      if (report->plateauProbeIdx != nullptr) report->plateauProbeIdx[f] = -1;
    }
  }
  if (floodCount < 1 || probeCount < 4 || probeMeans == nullptr ||
      probeOffsets == nullptr) {
    return -1.0;
  }

  std::vector<double> settleTimes;
  std::vector<std::int32_t> arrivals;
  for (std::int32_t f = 0; f < floodCount; ++f) {
    const double* means = probeMeans + std::size_t{3} *
                                           static_cast<std::size_t>(f) *
                                           static_cast<std::size_t>(probeCount);
    std::int32_t arrival = -1;
    std::int32_t plateau = -1;
    // A skipped flood adds no settle time and keeps -1 in the index arrays.
    if (!findArrivalAndPlateau(means, probeCount, &arrival, &plateau)) {
      continue;
    }
    settleTimes.push_back(probeOffsets[plateau]);
    arrivals.push_back(arrival);
    if (report != nullptr) {
      if (report->arrivalProbeIdx != nullptr) {
        report->arrivalProbeIdx[f] = arrival;
      }
      if (report->plateauProbeIdx != nullptr) {
        report->plateauProbeIdx[f] = plateau;
      }
    }
  }
  if (settleTimes.empty()) return -1.0;

  const double gap = medianGapSec;
  const double settle = upperMedian(settleTimes);
  double delay = 0.0;
  bool rescue = false;
  bool midDwell = false;
  // Strict, so a plateau equal to the gap goes to the else branch. Settle 0.1, gap 0.2:
  // min(max(0.12, 0.26), max(0.12, 0.18)) = 0.18. Settle 0.05, gap 0.1: both arms rise to 0.12.
  if (settle < gap) {
    delay =
        std::min(std::max(kSettleMinDelaySec, settle + gap - kSettleMarginSec),
                 std::max(kSettleMinDelaySec, settle + kSettleGapShare * gap));
  } else {
    // Every arrival index lies inside 0..K-1, so its offset exists.
    const double arrivalSec = probeOffsets[upperMedian(arrivals)];
    // Both bounds are strict, so an arrival at offset 0 or at the gap falls to mid-dwell; arrival
    // 0.1 with gap 0.2 gives 0.15.
    if (arrivalSec > 0 && arrivalSec < gap) {
      delay = (arrivalSec + gap) / 2;
      rescue = true;
    } else {
      // Gap 0.25: min(0.21, 0.125) = 0.125; gap 0.1: both arms rise to 0.12.
      delay = std::min(std::max(kSettleMinDelaySec, gap - kSettleMarginSec),
                       std::max(kSettleMinDelaySec, gap / 2));
      midDwell = true;
    }
  }
  if (report != nullptr) {
    report->medianSettleSec = settle;
    report->floodsWithArrival = static_cast<std::int32_t>(settleTimes.size());
    report->effectiveOffsetSec = delay;
    report->usedArrivalRescue = rescue ? 1 : 0;
    report->usedMidDwellFallback = midDwell ? 1 : 0;
  }
  return delay;
}

const char* decode_settle_status(const SettleEstimate& estimate) {
  // The negated test also sends a NaN offset to static; rescue is checked before mid-dwell.
  if (!(estimate.effectiveOffsetSec >= 0)) return kSettleStatusStatic;
  if (estimate.usedArrivalRescue != 0) return kSettleStatusArrivalRescue;
  if (estimate.usedMidDwellFallback != 0) return kSettleStatusMidDwell;
  return kSettleStatusCalibrated;
}

}  // namespace nsc
