// Calibration statistics: how much the camera's picture flickers while
// nothing changes (the noise), how strongly a lit calibration frame stands
// out from a dark one, which brightness level clears the noise without
// saturating the camera, and how far the noise raises the decoder's peak
// thresholds.
//
// Frames arrive split into colour planes (frame_planes.h). Every statistic
// counts values in 256-bin histograms, one per channel, in a single pass
// over the pixel positions; nothing is sorted. Channels are always in the
// order red, green, blue.
//
// The functions keep no state and may run on any thread. They never write
// through a null pointer: a null record, a size below 1, a null plane or
// frames of different sizes make them report unusable input.
#ifndef NSC_CALIBRATE_CALIBRATION_H_
#define NSC_CALIBRATE_CALIBRATION_H_

#include <cstdint>

#include "base/results.h"
#include "decode/decode.h"
#include "decode/frame_planes.h"

namespace nsc {

// Bins of every calibration histogram: one per byte value.
inline constexpr int kCalibHistogramBins = 256;
// A lit frame's value from which a position counts as saturated.
inline constexpr std::uint8_t kCalibSaturatedValue = 250;
// Multiple of the noise spread a lit difference must reach, used when a
// caller passes no positive factor.
inline constexpr double kCalibDefaultNoiseFactor = 4.0;
// Light threshold when no noise is known.
inline constexpr double kCalibThresholdWithoutNoise = 8.0;
// Highest peak threshold the noise may raise the decoder to.
inline constexpr std::int32_t kCalibMaxPeakThreshold = 200;
// Multiple of the decoder's peak threshold the lit positions of a chosen
// level must reach in every channel, used when a caller passes no positive
// margin.
inline constexpr double kCalibDefaultThresholdMargin = 1.5;

// One calibration level measured against a dark frame. For every position
// and channel the difference d = max(lit - dark, 0) is taken.
struct LevelStats {
  std::uint8_t level = 0;      // the level byte shown; set by the caller
  double peak[3] = {0, 0, 0};  // per channel: the largest d
  double p99[3] = {0, 0, 0};   // per channel: the 99th percentile of d
  // Share of positions whose largest channel difference reaches the light
  // threshold.
  double litFraction = 0.0;
  // Share of positions where any channel of the lit frame is at least
  // kCalibSaturatedValue.
  double saturatedFraction = 0.0;
  // Per channel the smallest of the `litPositions` largest d (the
  // litPositions-th largest): with about one position per lit pixel, the
  // light of the prop's spots however small a share of the picture they
  // cover.
  double lit[3] = {0, 0, 0};
  std::int64_t litPositions = 0;  // 0: not measured
  // Saturated positions per lit position, at most 1: how many of the spots
  // clip, wherever the lit share of the picture is small.
  double litSaturatedFraction = 0.0;
};

// What makes a level acceptable.
struct LevelPickOptions {
  // The largest p99 must reach this multiple of the noise's spreadMax.
  double noiseFactor = 4.0;
  double maxSaturated = 0.02;   // highest saturatedFraction allowed
  double minLitFraction = 0.0;  // lowest litFraction allowed
  // calib_pick_lit_level only: the multiple of the decoder's peak thresholds
  // a level's lit values should reach (kCalibDefaultThresholdMargin when not
  // positive). maxSaturated there also limits litSaturatedFraction.
  double thresholdMargin = kCalibDefaultThresholdMargin;
};

// The bin at which the running sum of `histogram` (kCalibHistogramBins
// counts) from bin 0 first reaches ceil(p * total), p clamped to 0..1 (not a
// number counts as 0) and the target at least 1 and at most total. Returns
// 0 when total is below 1 or the histogram is null; 255 when no bin reaches
// the target (the counts add up to less than total).
double calib_percentile(const std::uint64_t* histogram, std::int64_t total,
                        double p);

// Measures the noise over `count` dark frames of one size: per channel the
// 95th percentile over all positions of the range (largest minus smallest
// value) each position shows across the frames, the largest of those three
// spreads, the mean value, and the frame count. Returns 1 with `out`
// replaced; 0, leaving `out` alone, when frames or out is null, count is
// below 2, or any frame has a side below 1, a null plane or a size other
// than the first frame's.
int calib_noise_stats(const FramePlanes* frames, std::int32_t count,
                      NoiseStats* out);

// Measures the lit frame against the dark one into `out`, whose every field
// but `level` is replaced. The light threshold is max(1, factor *
// noise->spreadMax), with kCalibDefaultNoiseFactor when factor is not
// positive, and kCalibThresholdWithoutNoise when noise is null. Returns 1;
// 0, leaving `out` alone, when dark, lit or out is null, either frame has a
// side below 1 or a null plane, or the two sizes differ.
int calib_level_stats(const FramePlanes* dark, const FramePlanes* lit,
                      const NoiseStats* noise, double factor, LevelStats* out);

// As calib_level_stats, measuring the lit fields over the `litPositions`
// largest differences of each channel (at most every position of the
// frame): a caller that knows how many pixels light up passes about as many
// positions, so that a few spots in a large dark picture are measured on
// themselves. calib_level_stats measures 1 % of the positions (at least
// one). Returns 0, leaving `out` alone, also when litPositions is below 1.
int calib_level_stats_lit(const FramePlanes* dark, const FramePlanes* lit,
                          const NoiseStats* noise, double factor,
                          std::int64_t litPositions, LevelStats* out);

// Picks the lowest level that clears the noise: an entry qualifies when its
// largest p99 reaches max(1, noise->spreadMax * options->noiseFactor) (8
// without noise), its saturatedFraction is at most maxSaturated and its
// litFraction at least minLitFraction. A null options means the defaults.
// Returns the index of the qualifying entry with the smallest level (the
// first of equal levels); -1 when none qualifies, levels is null or count
// is below 1.
std::int32_t calib_pick_level(const LevelStats* levels, std::int32_t count,
                              const NoiseStats* noise,
                              const LevelPickOptions* options);

// Picks the level for the scans from the lit values the decoder will see.
// An entry is usable when it has lit positions, both its saturatedFraction
// and its litSaturatedFraction are at most maxSaturated, its litFraction is
// at least minLitFraction, and each channel's lit value reaches the peak
// threshold of that channel in `decoder` (read as the decoder reads it, its
// low 8 bits; at least 1). Of the usable entries whose lit values also reach
// options->thresholdMargin times the thresholds, the one with the smallest
// level wins (the first of equal levels); when none has the margin, the
// usable entry with the largest level (the first of equal levels), which
// gives the decoder the most light it can have. A null decoder means the
// decoder's defaults (decode_default_options), a null options the
// defaults. Pass the options the scans will decode with, that is the
// defaults raised by calib_raise_thresholds. Returns the entry's index; -1
// when none is usable, levels is null or count is below 1.
std::int32_t calib_pick_lit_level(const LevelStats* levels, std::int32_t count,
                                  const DecodeOptions* decoder,
                                  const LevelPickOptions* options);

// Raises each channel's peak threshold of `options` to ceil(f *
// noise->spread[c]), at most kCalibMaxPeakThreshold, with f = factor when it
// is positive, else kCalibDefaultNoiseFactor. Thresholds are never lowered;
// a spread that is not a number leaves its channel alone. Changes nothing
// when either record is null.
void calib_raise_thresholds(const NoiseStats* noise, double factor,
                            DecodeOptions* options);

}  // namespace nsc

#endif  // NSC_CALIBRATE_CALIBRATION_H_
