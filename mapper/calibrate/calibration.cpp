#include "calibrate/calibration.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace nsc {
namespace {

using Histogram = std::array<std::uint64_t, kCalibHistogramBins>;

const std::uint8_t* plane(const FramePlanes& frame, int channel) {
  switch (channel) {
    case 0:
      return frame.r;
    case 1:
      return frame.g;
    default:
      return frame.b;
  }
}

bool usable(const FramePlanes& frame) {
  return frame.width >= 1 && frame.height >= 1 && frame.r != nullptr &&
         frame.g != nullptr && frame.b != nullptr;
}

bool sameSize(const FramePlanes& a, const FramePlanes& b) {
  return a.width == b.width && a.height == b.height;
}

std::int64_t positionsOf(const FramePlanes& frame) {
  return std::int64_t{frame.width} * frame.height;
}

// A factor the caller may leave unset (zero, negative or not a number).
double factorOr4(double factor) {
  return factor > 0 ? factor : kCalibDefaultNoiseFactor;
}

// The largest value that `count` (at least 1, at most the histogram's total)
// values of the histogram reach: the count-th largest.
double reachedByLargest(const Histogram& histogram, std::int64_t count) {
  std::uint64_t sum = 0;
  for (int bin = kCalibHistogramBins - 1; bin > 0; --bin) {
    sum += histogram[bin];
    if (sum >= static_cast<std::uint64_t>(count)) return bin;
  }
  return 0;
}

}  // namespace

double calib_percentile(const std::uint64_t* histogram, std::int64_t total,
                        double p) {
  if (histogram == nullptr || total < 1) return 0;
  const double share = p >= 0 ? std::min(p, 1.0) : 0.0;
  // Compared as doubles first: p * total may not fit the integer range.
  const double wanted = std::ceil(share * static_cast<double>(total));
  std::uint64_t target = static_cast<std::uint64_t>(total);
  if (wanted < static_cast<double>(total)) {
    target = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(wanted));
  }
  std::uint64_t sum = 0;
  for (int bin = 0; bin < kCalibHistogramBins; ++bin) {
    sum += histogram[bin];
    if (sum >= target) return bin;
  }
  return kCalibHistogramBins - 1;
}

int calib_noise_stats(const FramePlanes* frames, std::int32_t count,
                      NoiseStats* out) {
  if (frames == nullptr || out == nullptr || count < 2) return 0;
  for (std::int32_t f = 0; f < count; ++f) {
    if (!usable(frames[f]) || !sameSize(frames[f], frames[0])) return 0;
  }

  *out = NoiseStats();
  const std::int64_t positions = positionsOf(frames[0]);
  for (int c = 0; c < 3; ++c) {
    Histogram ranges{};
    std::uint64_t sum = 0;
    for (std::int64_t k = 0; k < positions; ++k) {
      std::uint8_t lowest = 255;
      std::uint8_t highest = 0;
      for (std::int32_t f = 0; f < count; ++f) {
        const std::uint8_t value = plane(frames[f], c)[k];
        lowest = std::min(lowest, value);
        highest = std::max(highest, value);
        sum += value;
      }
      ++ranges[highest - lowest];
    }
    out->spread[c] = calib_percentile(ranges.data(), positions, 0.95);
    out->mean[c] = static_cast<double>(sum) / (static_cast<double>(positions) *
                                               static_cast<double>(count));
  }
  out->spreadMax = std::max({out->spread[0], out->spread[1], out->spread[2]});
  out->frameCount = count;
  return 1;
}

int calib_level_stats(const FramePlanes* dark, const FramePlanes* lit,
                      const NoiseStats* noise, double factor, LevelStats* out) {
  if (dark == nullptr || lit == nullptr) return 0;
  if (!usable(*dark) || !usable(*lit) || !sameSize(*dark, *lit)) return 0;
  const std::int64_t onePercent = positionsOf(*dark) / 100;
  return calib_level_stats_lit(dark, lit, noise, factor,
                               std::max<std::int64_t>(1, onePercent), out);
}

int calib_level_stats_lit(const FramePlanes* dark, const FramePlanes* lit,
                          const NoiseStats* noise, double factor,
                          std::int64_t litPositions, LevelStats* out) {
  if (dark == nullptr || lit == nullptr || out == nullptr) return 0;
  if (!usable(*dark) || !usable(*lit) || !sameSize(*dark, *lit)) return 0;
  if (litPositions < 1) return 0;

  const std::uint8_t level = out->level;
  *out = LevelStats();
  out->level = level;

  const double threshold =
      noise != nullptr ? std::max(1.0, factorOr4(factor) * noise->spreadMax)
                       : std::max(1.0, kCalibThresholdWithoutNoise);
  const std::int64_t positions = positionsOf(*dark);
  Histogram histograms[3] = {};
  std::int64_t litCount = 0;
  std::int64_t saturatedCount = 0;
  for (std::int64_t k = 0; k < positions; ++k) {
    int largest = 0;
    bool saturated = false;
    for (int c = 0; c < 3; ++c) {
      const int shown = plane(*lit, c)[k];
      const int d = std::max(shown - plane(*dark, c)[k], 0);
      ++histograms[c][d];
      largest = std::max(largest, d);
      saturated = saturated || shown >= kCalibSaturatedValue;
    }
    if (largest >= threshold) ++litCount;
    if (saturated) ++saturatedCount;
  }

  const std::int64_t measured = std::min(litPositions, positions);
  for (int c = 0; c < 3; ++c) {
    out->p99[c] = calib_percentile(histograms[c].data(), positions, 0.99);
    out->peak[c] = calib_percentile(histograms[c].data(), positions, 1.0);
    out->lit[c] = reachedByLargest(histograms[c], measured);
  }
  out->litFraction =
      static_cast<double>(litCount) / static_cast<double>(positions);
  out->saturatedFraction =
      static_cast<double>(saturatedCount) / static_cast<double>(positions);
  out->litPositions = measured;
  out->litSaturatedFraction = std::min(
      1.0, static_cast<double>(saturatedCount) / static_cast<double>(measured));
  return 1;
}

std::int32_t calib_pick_level(const LevelStats* levels, std::int32_t count,
                              const NoiseStats* noise,
                              const LevelPickOptions* options) {
  if (levels == nullptr || count < 1) return -1;
  const LevelPickOptions pick =
      options != nullptr ? *options : LevelPickOptions();
  const double threshold =
      std::max(1.0, noise != nullptr ? noise->spreadMax * pick.noiseFactor
                                     : kCalibThresholdWithoutNoise);
  std::int32_t chosen = -1;
  for (std::int32_t i = 0; i < count; ++i) {
    const LevelStats& s = levels[i];
    const bool clears = std::max({s.p99[0], s.p99[1], s.p99[2]}) >= threshold;
    const bool qualifies = clears && s.saturatedFraction <= pick.maxSaturated &&
                           s.litFraction >= pick.minLitFraction;
    if (qualifies && (chosen < 0 || s.level < levels[chosen].level)) {
      chosen = i;
    }
  }
  return chosen;
}

std::int32_t calib_pick_lit_level(const LevelStats* levels, std::int32_t count,
                                  const DecodeOptions* decoder,
                                  const LevelPickOptions* options) {
  if (levels == nullptr || count < 1) return -1;
  const LevelPickOptions pick =
      options != nullptr ? *options : LevelPickOptions();
  DecodeOptions defaults{};
  if (decoder == nullptr) {
    decode_default_options(&defaults);
    decoder = &defaults;
  }
  const double margin = pick.thresholdMargin > 0 ? pick.thresholdMargin
                                                 : kCalibDefaultThresholdMargin;
  // Whether every channel's lit value reaches `share` of its threshold.
  const auto reaches = [decoder](const LevelStats& s, double share) {
    if (s.litPositions < 1) return false;
    for (int c = 0; c < 3; ++c) {
      // The decoder compares with the threshold's low byte.
      const int threshold = decoder->peakThreshold[c] & 0xFF;
      if (!(s.lit[c] >= std::max(1.0, share * threshold))) return false;
    }
    return true;
  };
  std::int32_t lowest = -1;   // with the margin
  std::int32_t highest = -1;  // at the thresholds themselves
  for (std::int32_t i = 0; i < count; ++i) {
    const LevelStats& s = levels[i];
    const bool usable = s.saturatedFraction <= pick.maxSaturated &&
                        s.litSaturatedFraction <= pick.maxSaturated &&
                        s.litFraction >= pick.minLitFraction;
    if (!usable || !reaches(s, 1.0)) continue;
    if (reaches(s, margin) && (lowest < 0 || s.level < levels[lowest].level)) {
      lowest = i;
    }
    if (highest < 0 || s.level > levels[highest].level) highest = i;
  }
  return lowest >= 0 ? lowest : highest;
}

void calib_raise_thresholds(const NoiseStats* noise, double factor,
                            DecodeOptions* options) {
  if (noise == nullptr || options == nullptr) return;
  const double f = factorOr4(factor);
  for (int c = 0; c < 3; ++c) {
    const double wanted = std::ceil(f * noise->spread[c]);
    if (std::isnan(wanted)) continue;
    // Limited before the conversion, which a huge value would overflow.
    const auto t = static_cast<std::int32_t>(std::clamp(
        wanted, -2147483648.0, static_cast<double>(kCalibMaxPeakThreshold)));
    if (t > options->peakThreshold[c]) options->peakThreshold[c] = t;
  }
}

}  // namespace nsc
