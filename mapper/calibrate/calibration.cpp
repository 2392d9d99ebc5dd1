/*
 * Turns dark and lit camera frames into the measurements that calibration uses to pick a light
 * level and set decoder thresholds. Noise comes from per-position range histograms over several
 * dark frames, read with calib_percentile. Level and spot statistics compare one lit frame with a
 * dark one, and the spot search finds isolated local maxima with decode_dilate. Two pickers choose
 * among the LevelStats of several levels, and calib_scan_thresholds writes peak thresholds and
 * scaled limits into DecodeOptions. Checks of pointers and frame sizes come first in each
 * function.
 */
#include "calibrate/calibration.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>

#include "decode/decode_kernels.h"

namespace nsc {
namespace {

using Histogram = std::array<std::uint64_t, kCalibHistogramBins>;

// Any index other than 0 or 1 reads the blue plane.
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
  // Widened to 64 bits before the product, so width times height does not overflow 32-bit
  // arithmetic.
  return std::int64_t{frame.width} * frame.height;
}

// A factor the caller may leave unset (zero, negative or not a number).
double factorOr4(double factor) {
  // A NaN fails the comparison too and takes the default.
  return factor > 0 ? factor : kCalibDefaultNoiseFactor;
}

// The largest value that `count` (at least 1, at most the histogram's total)
// values of the histogram reach: the count-th largest.
double reachedByLargest(const Histogram& histogram, std::int64_t count) {
  // Sums bins from the top down and returns the first bin where the sum reaches count; e.g. bins
  // 200:1 and 150:2 with count 3 give 150. Bin 0 is returned when only the zero bin completes the
  // sum.
  std::uint64_t sum = 0;
  for (int bin = kCalibHistogramBins - 1; bin > 0; --bin) {
    sum += histogram[bin];
    if (sum >= static_cast<std::uint64_t>(count)) return bin;
  }
  return 0;
}

// The 95th percentile of the range of n values drawn from a normal
// distribution of deviation 1, for n = 2, 3, ... (from a simulation of two
// million draws each): what a spread measured over n frames is in
// deviations. Beyond the table the last entry stands, which overstates the
// deviation and so keeps the floor high.
constexpr double kRangeP95[] = {2.770, 3.310, 3.635, 3.861, 4.029, 4.168,
                                4.287, 4.387, 4.473, 4.553, 4.623};

double rangeInDeviations(std::int32_t frames) {
  constexpr auto kLast = static_cast<std::int32_t>(std::size(kRangeP95)) - 1;
  // frames - 2 indexes the table, clamped: 2 frames read 2.770, 12 or more read 4.623, and fewer
  // than 2 read the first entry.
  return kRangeP95[std::clamp(frames - 2, 0, kLast)];
}

// A share of a limit, rounded, at least 1.
std::int32_t scaledLimit(std::int32_t limit, double share) {
  return std::max<std::int32_t>(
      1, static_cast<std::int32_t>(std::lround(limit * share)));
}

}  // namespace

double calib_percentile(const std::uint64_t* histogram, std::int64_t total,
                        double p) {
  if (histogram == nullptr || total < 1) return 0;
  // A p outside 0 to 1 is clamped, and a NaN p fails p >= 0 and counts as 0.
  const double share = p >= 0 ? std::min(p, 1.0) : 0.0;
  // Compared as doubles first: p * total may not fit the integer range.
  const double wanted = std::ceil(share * static_cast<double>(total));
  std::uint64_t target = static_cast<std::uint64_t>(total);
  if (wanted < static_cast<double>(total)) {
    // The target is ceil(p times total), kept between 1 and total; e.g. total 200 and p 0.95 need
    // 190 values, and p 0 finds the first non-empty bin.
    target = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(wanted));
  }
  std::uint64_t sum = 0;
  for (int bin = 0; bin < kCalibHistogramBins; ++bin) {
    sum += histogram[bin];
    if (sum >= target) return bin;
  }
  // Reached only when the bins hold fewer values than the target.
  return kCalibHistogramBins - 1;
}

int calib_noise_stats(const FramePlanes* frames, std::int32_t count,
                      NoiseStats* out) {
  // A spread needs at least two frames, and every frame must match the first frame's size.
  if (frames == nullptr || out == nullptr || count < 2) return 0;
  for (std::int32_t f = 0; f < count; ++f) {
    if (!usable(frames[f]) || !sameSize(frames[f], frames[0])) return 0;
  }

  *out = NoiseStats();
  const std::int64_t positions = positionsOf(frames[0]);
  for (int c = 0; c < 3; ++c) {
    Histogram ranges{};
    // sum adds every value of this channel over all positions and frames; the mean divides it by
    // positions times frames.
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
  // The lit count defaults to one percent of the positions, at least one; e.g. 640 by 480 gives
  // 3072.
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

  // level is an input the caller sets in *out; it is saved across the reset of the other fields.
  const std::uint8_t level = out->level;
  *out = LevelStats();
  out->level = level;

  // A position counts as lit when its largest channel difference reaches the factor times
  // spreadMax, at least 1; e.g. a factor of 4 and spreadMax 6 give 24.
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
      // Differences are clamped at 0, so a position that is darker when lit adds to bin 0.
      const int d = std::max(shown - plane(*dark, c)[k], 0);
      ++histograms[c][d];
      largest = std::max(largest, d);
      saturated = saturated || shown >= kCalibSaturatedValue;
    }
    if (largest >= threshold) ++litCount;
    if (saturated) ++saturatedCount;
  }

  // A litPositions larger than the frame is cut to the position count.
  const std::int64_t measured = std::min(litPositions, positions);
  for (int c = 0; c < 3; ++c) {
    out->p99[c] = calib_percentile(histograms[c].data(), positions, 0.99);
    out->peak[c] = calib_percentile(histograms[c].data(), positions, 1.0);
    // lit is the count-th largest difference of this channel, the value the brightest measured
    // positions reach.
    out->lit[c] = reachedByLargest(histograms[c], measured);
  }
  out->litFraction =
      static_cast<double>(litCount) / static_cast<double>(positions);
  out->saturatedFraction =
      static_cast<double>(saturatedCount) / static_cast<double>(positions);
  out->litPositions = measured;
  // This share is taken against the measured lit positions and capped at 1, since saturated
  // positions can outnumber them.
  out->litSaturatedFraction = std::min(
      1.0, static_cast<double>(saturatedCount) / static_cast<double>(measured));
  return 1;
}

std::int32_t calib_noise_floor(const NoiseStats* noise, int c) {
  if (noise == nullptr) {
    return static_cast<std::int32_t>(std::ceil(kCalibThresholdWithoutNoise));
  }
  const double spread = noise->spread[std::clamp(c, 0, 2)];
  // A zero, negative or NaN spread gives the minimum peak threshold.
  if (!(spread > 0)) return kCalibMinPeakThreshold;
  // The spread is turned into deviations by dividing by the expected 95th-percentile range for the
  // frame count; e.g. a spread of 11 over 2 frames is about 3.97 deviations, then times
  // kCalibNoiseFloorSigmas.
  const double floor = std::ceil(kCalibNoiseFloorSigmas * spread /
                                 rangeInDeviations(noise->frameCount));
  // Limited before the conversion, which a huge value would overflow.
  return static_cast<std::int32_t>(
      std::clamp(floor, static_cast<double>(kCalibMinPeakThreshold),
                 static_cast<double>(kCalibMaxPeakThreshold)));
}

int calib_spot_stats(const FramePlanes* dark, const FramePlanes* lit,
                     const NoiseStats* noise, std::int64_t expected,
                     LevelStats* out) {
  if (dark == nullptr || lit == nullptr || out == nullptr) return 0;
  if (!usable(*dark) || !usable(*lit) || !sameSize(*dark, *lit)) return 0;
  if (expected < 1) return 0;

  const std::int32_t width = dark->width;
  const std::int32_t height = dark->height;
  const auto positions = static_cast<std::size_t>(positionsOf(*dark));
  // diff holds the three channels' clamped differences one plane after another. With nothrow, a
  // failed allocation becomes a 0 return instead of an exception.
  std::unique_ptr<std::uint8_t[]> diff(new (std::nothrow)
                                           std::uint8_t[3 * positions]);
  std::unique_ptr<std::uint8_t[]> top(new (std::nothrow)
                                          std::uint8_t[positions]);
  if (diff == nullptr || top == nullptr) return 0;
  for (int c = 0; c < 3; ++c) {
    const std::uint8_t* shown = plane(*lit, c);
    const std::uint8_t* base = plane(*dark, c);
    std::uint8_t* d = diff.get() + c * positions;
    for (std::size_t k = 0; k < positions; ++k) {
      d[k] = static_cast<std::uint8_t>(std::max(shown[k] - base[k], 0));
    }
  }

  // The brightest light of any channel about each position.
  std::unique_ptr<std::uint8_t[]> around(new (std::nothrow)
                                             std::uint8_t[positions]);
  if (around == nullptr) return 0;
  for (std::size_t k = 0; k < positions; ++k) {
    // top first holds the per-position maximum over the channels, which the dilation spreads into
    // around. It is then reused for each channel's own dilated difference.
    top[k] = std::max({diff[k], diff[positions + k], diff[2 * positions + k]});
  }
  if (!decode_dilate(top.get(), around.get(), width, height,
                     kCalibShadowRadius)) {
    return 0;
  }

  std::int32_t spots[3] = {0, 0, 0};
  double dimSpot[3] = {0, 0, 0};
  std::int64_t kept = 0;
  std::int64_t saturated = 0;
  for (int c = 0; c < 3; ++c) {
    const std::uint8_t* shown = plane(*lit, c);
    const std::uint8_t* d = diff.get() + c * positions;
    const std::uint8_t* other1 = diff.get() + ((c + 1) % 3) * positions;
    const std::uint8_t* other2 = diff.get() + ((c + 2) % 3) * positions;
    // After this, top[k] is the largest difference of this channel within kCalibSpotRadius of k,
    // so d[k] == top[k] marks a local maximum.
    if (!decode_dilate(d, top.get(), width, height, kCalibSpotRadius)) {
      return 0;
    }
    // Capped at 255, since it is compared with byte differences.
    const auto floor = static_cast<std::uint8_t>(
        std::min(calib_noise_floor(noise, c), std::int32_t{255}));
    // A flat top (a clipped spot) counts once: at its first position in
    // scan order, the one no earlier top of its window matches.
    const auto isTop = [&](std::size_t k) {
      return d[k] >= floor && d[k] == top[k];
    };
    const auto firstOfItsTop = [&](std::int32_t x, std::int32_t y) {
      const std::uint8_t value = d[static_cast<std::size_t>(y) * width + x];
      // The window rows above are scanned in full, the current row only left of x; positions right
      // and below come later in scan order.
      for (std::int32_t v = std::max(0, y - kCalibSpotRadius); v <= y; ++v) {
        const std::int32_t right =
            v < y ? std::min(width - 1, x + kCalibSpotRadius) : x - 1;
        for (std::int32_t u = std::max(0, x - kCalibSpotRadius); u <= right;
             ++u) {
          const std::size_t j = static_cast<std::size_t>(v) * width + u;
          if (d[j] == value && isTop(j)) return false;
        }
      }
      return true;
    };
    Histogram found{};
    Histogram clipped{};
    for (std::int32_t y = 0; y < height; ++y) {
      for (std::int32_t x = 0; x < width; ++x) {
        const std::size_t k = static_cast<std::size_t>(y) * width + x;
        if (!isTop(k) || !firstOfItsTop(x, y)) continue;
        // A top is dropped when another channel is brighter there, or when the brightest light
        // within kCalibShadowRadius exceeds kCalibShadowRatio times its value.
        if (d[k] < other1[k] || d[k] < other2[k] ||
            kCalibShadowRatio * d[k] < around[k]) {
          continue;
        }
        ++found[d[k]];
        if (shown[k] >= kCalibSaturatedValue) ++clipped[d[k]];
      }
    }
    // The brightest `expected` spots, and of them the clipped ones.
    std::int64_t count = 0;
    std::int64_t clippedKept = 0;
    int lowest = kCalibHistogramBins;
    // Takes spots from the brightest bin down until expected are taken, splitting the last bin;
    // e.g. expected 5 with bins 200:3 and 120:4 takes 3 and 2, and lowest ends at 120.
    for (int bin = kCalibHistogramBins - 1; bin >= 0 && count < expected;
         --bin) {
      if (found[bin] == 0) continue;
      const std::int64_t take = std::min<std::int64_t>(
          static_cast<std::int64_t>(found[bin]), expected - count);
      clippedKept +=
          std::min<std::int64_t>(take, static_cast<std::int64_t>(clipped[bin]));
      count += take;
      lowest = bin;
    }
    // A channel with no top leaves its spots and dimSpot at 0.
    if (count == 0) continue;
    Histogram keptSpots{};
    std::int64_t left = count;
    // Rebuilds that same selection as a histogram of the kept spots only.
    for (int bin = kCalibHistogramBins - 1; bin >= lowest && left > 0; --bin) {
      const std::int64_t take =
          std::min<std::int64_t>(static_cast<std::int64_t>(found[bin]), left);
      keptSpots[bin] = static_cast<std::uint64_t>(take);
      left -= take;
    }
    // The brightest and the dimmest kCalibDimSpotShare of the kept spots
    // (at least one) reach the `share`-th largest and stay at or below the
    // (count - share + 1)-th largest; spots far fainter than the brightest
    // are not spots.
    const auto shareOf = [](std::int64_t n) {
      return std::max<std::int64_t>(
          1, static_cast<std::int64_t>(
                 std::ceil(kCalibDimSpotShare * static_cast<double>(n))));
    };
    const double bright = reachedByLargest(keptSpots, shareOf(count));
    for (int bin = 0;
         bin < kCalibHistogramBins && bin * kCalibFaintSpotRatio < bright;
         ++bin) {
      count -= static_cast<std::int64_t>(keptSpots[bin]);
      keptSpots[bin] = 0;
    }
    spots[c] = static_cast<std::int32_t>(count);
    // If shareOf gives 5 for 100 spots, dimSpot is the 96th largest of the spots left.
    dimSpot[c] = reachedByLargest(keptSpots, count - shareOf(count) + 1);
    kept += count;
    saturated += clippedKept;
  }
  for (int c = 0; c < 3; ++c) {
    out->spots[c] = spots[c];
    out->dimSpot[c] = dimSpot[c];
  }
  // With no spot in any channel the share is 0, avoiding a division by zero.
  out->spotSaturatedFraction =
      kept > 0 ? static_cast<double>(saturated) / static_cast<double>(kept)
               : 0.0;
  return 1;
}

std::int32_t calib_pick_level(const LevelStats* levels, std::int32_t count,
                              const NoiseStats* noise,
                              const LevelPickOptions* options) {
  if (levels == nullptr || count < 1) return -1;
  const LevelPickOptions pick =
      options != nullptr ? *options : LevelPickOptions();
  // One threshold serves all channels: spreadMax times the noise factor, or
  // kCalibThresholdWithoutNoise, at least 1.
  const double threshold =
      std::max(1.0, noise != nullptr ? noise->spreadMax * pick.noiseFactor
                                     : kCalibThresholdWithoutNoise);
  std::int32_t chosen = -1;
  for (std::int32_t i = 0; i < count; ++i) {
    const LevelStats& s = levels[i];
    const bool clears = std::max({s.p99[0], s.p99[1], s.p99[2]}) >= threshold;
    const bool qualifies = clears && s.saturatedFraction <= pick.maxSaturated &&
                           s.litFraction >= pick.minLitFraction;
    // The lowest qualifying level byte wins, and on equal levels the earlier entry is kept; -1
    // when none qualifies.
    if (qualifies && (chosen < 0 || s.level < levels[chosen].level)) {
      chosen = i;
    }
  }
  return chosen;
}

std::int32_t calib_pick_lit_level(const LevelStats* levels, std::int32_t count,
                                  const NoiseStats* noise,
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
  // The decoder compares with the threshold's low byte.
  double threshold[3];
  double floor[3];
  for (int c = 0; c < 3; ++c) {
    // E.g. a threshold of 0x105 is read as 5; a low byte of 0 counts as 1.
    threshold[c] = std::max(1, decoder->peakThreshold[c] & 0xFF);
    floor[c] = noise != nullptr ? calib_noise_floor(noise, c) : threshold[c];
  }
  const auto spotTotal = [](const LevelStats& s) {
    return std::int64_t{s.spots[0]} + s.spots[1] + s.spots[2];
  };
  // Whether the dimmest spots of every channel with spots reach `bar`.
  const auto reaches = [](const LevelStats& s, const double* bar) {
    for (int c = 0; c < 3; ++c) {
      // The negated test makes a NaN dimSpot fail; channels without spots are not checked.
      if (s.spots[c] > 0 && !(s.dimSpot[c] >= bar[c])) return false;
    }
    return true;
  };
  const auto usable = [&](const LevelStats& s) {
    return spotTotal(s) > 0 && s.saturatedFraction <= pick.maxSaturated &&
           s.spotSaturatedFraction <= pick.maxSaturated &&
           s.litFraction >= pick.minLitFraction && reaches(s, floor);
  };
  double wanted[3];
  for (int c = 0; c < 3; ++c) {
    // E.g. threshold 20, floor 12 and margin 1.5 give 30.
    wanted[c] = margin * std::max(threshold[c], floor[c]);
  }
  std::int64_t mostSpots = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    if (usable(levels[i]))
      mostSpots = std::max(mostSpots, spotTotal(levels[i]));
  }
  // A level that shows fewer spots than another leaves its dimmest pixels
  // in the dark, however bright the rest.
  const std::int64_t seenAll =
      mostSpots - std::max<std::int64_t>(1, mostSpots / 50);
  std::int32_t lowest = -1;   // with the margin
  std::int32_t highest = -1;  // the brightest usable
  for (std::int32_t i = 0; i < count; ++i) {
    const LevelStats& s = levels[i];
    if (!usable(s)) continue;
    if (spotTotal(s) >= seenAll && reaches(s, wanted) &&
        (lowest < 0 || s.level < levels[lowest].level)) {
      lowest = i;
    }
    if (highest < 0 || s.level > levels[highest].level) highest = i;
  }
  // The lowest level that shows nearly all spots and clears the margin wins, else the brightest
  // usable level; -1 when no level is usable.
  return lowest >= 0 ? lowest : highest;
}

void calib_scan_thresholds(const NoiseStats* noise, const double* litSpots,
                           DecodeOptions* options) {
  if (noise == nullptr || options == nullptr) return;
  double share[3] = {1.0, 1.0, 1.0};
  for (int c = 0; c < 3; ++c) {
    // The decoder reads the threshold's low byte.
    const std::int32_t given = std::max(1, options->peakThreshold[c] & 0xFF);
    double wanted = given;
    // The threshold drops to kCalibSpotThresholdShare of the lit spots' light when that is lower;
    // a lit value of 0 keeps the given threshold.
    if (litSpots != nullptr && litSpots[c] > 0) {
      wanted =
          std::min(wanted, std::ceil(kCalibSpotThresholdShare * litSpots[c]));
    }
    // Limited before the conversion, which a huge value would overflow.
    const auto t = static_cast<std::int32_t>(
        std::clamp(std::max<double>(wanted, calib_noise_floor(noise, c)),
                   static_cast<double>(kCalibMinPeakThreshold),
                   static_cast<double>(kCalibMaxPeakThreshold)));
    // How far the new threshold falls below kCalibLimitShare of the given one, capped at 1; it
    // scales the margin and contrast limits below.
    share[c] =
        std::min(1.0, static_cast<double>(t) / (kCalibLimitShare * given));
    options->peakThreshold[c] = t;
  }
  // The smaller of red's and green's shares scales the general limits; blue's share scales only
  // blue's limits.
  const double general = std::min(share[0], share[1]);
  // A blue limit of 0 or below falls back to the general one, which is read here before it is
  // scaled.
  const std::int32_t marginBlue =
      options->minMarginBlue > 0 ? options->minMarginBlue : options->minMargin;
  const std::int32_t contrastBlue = options->minBitContrastBlue > 0
                                        ? options->minBitContrastBlue
                                        : options->minBitContrast;
  if (general < 1.0) {
    options->minMargin = scaledLimit(options->minMargin, general);
    options->minBitContrast = scaledLimit(options->minBitContrast, general);
  }
  // Blue's own limits are set whenever either changes, so that a blue
  // limit taken from the general one keeps its value.
  if (general < 1.0 || share[2] < 1.0) {
    options->minMarginBlue =
        share[2] < 1.0 ? scaledLimit(marginBlue, share[2]) : marginBlue;
    options->minBitContrastBlue =
        share[2] < 1.0 ? scaledLimit(contrastBlue, share[2]) : contrastBlue;
  }
}

}  // namespace nsc
