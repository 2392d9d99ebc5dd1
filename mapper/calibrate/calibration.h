// Calibration statistics: how much the camera's picture flickers while
// nothing changes (the noise), how strongly a lit calibration frame stands
// out from a dark one and how bright its dimmest lit spots are, which
// brightness level suits the dimmest spots without saturating the
// brightest, and which peak thresholds and code limits the decoder takes
// from the noise and the spots.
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
// The noise floor of a max-difference image, in deviations of the camera's
// noise: the noise alone reaches about 7.3 deviations at most in the image
// of a scan (1024 x 576 positions, 20 to 40 frames), so a spot 8 deviations
// bright stands above the floor while hardly any noise does.
inline constexpr double kCalibNoiseFloorSigmas = 7.5;
// Lowest peak threshold the noise or the spots may lead to: a noiseless
// picture still has rounding and compression in it.
inline constexpr std::int32_t kCalibMinPeakThreshold = 4;
// Share of the dimmest lit spots' light at which the peak threshold sits
// when it is lowered: spots down to half as bright as the dimmest that
// calibration saw are still found, whatever the brightness of their
// neighbours.
inline constexpr double kCalibSpotThresholdShare = 0.5;
// Share of the lit spots, counted from the dimmest, whose light the
// measure of "the dimmest lit spots" stands for.
inline constexpr double kCalibDimSpotShare = 0.05;
// Radius of the window in which a lit spot's centre is the largest
// difference: smaller than the spacing of neighbouring pixels of one
// colour, larger than a spot's own noise.
inline constexpr std::int32_t kCalibSpotRadius = 3;
// A lit spot's centre is no spot of its own where any channel shows more
// than kCalibShadowRatio times its light within kCalibShadowRadius: the
// tail of a brighter spot or of spots that run together, or the ringing
// of a compressed picture about a bright one.
inline constexpr std::int32_t kCalibShadowRadius = 6;
inline constexpr double kCalibShadowRatio = 3.0;
// Nor where its light is below 1 / kCalibFaintSpotRatio of the brightest
// kCalibDimSpotShare of its channel's spots: where spots run together
// there are fewer centres than pixels, and the faint marks of a compressed
// picture would fill the count.
inline constexpr double kCalibFaintSpotRatio = 16.0;
// Share of the caller's peak threshold below which a lowered threshold
// lowers the code limits too: down to it, the spots a threshold lets in
// are bright enough for the decoder's own limits.
inline constexpr double kCalibLimitShare = 0.4;
// Multiple of the decoder's peak threshold the dimmest lit spots of a
// chosen level should reach in every channel, used when a caller passes no
// positive margin.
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
  // Filled by calib_spot_stats only. Per channel the lit spots: positions
  // whose d reaches the channel's noise floor (calib_noise_floor), is the
  // largest of its window of radius kCalibSpotRadius, at least the d of
  // either other channel there (the spot is of the channel's own colour,
  // not one of another colour that the camera or H.264 greys) and at
  // least 1 / kCalibShadowRatio of every channel's d within
  // kCalibShadowRadius, one for each flat top; the brightest `expected` of
  // them, less those below 1 / kCalibFaintSpotRatio of the brightest
  // kCalibDimSpotShare of them.
  std::int32_t spots[3] = {0, 0, 0};
  // Per channel the light of the dimmest lit spots: the d that the dimmest
  // kCalibDimSpotShare of the kept spots (at least one) stay at or below;
  // 0 without spots. A spot covers many positions, so this is measured on
  // the spots' centres, never on the positions.
  double dimSpot[3] = {0, 0, 0};
  // Share of the kept spots, over all channels, whose lit value in their
  // channel is at least kCalibSaturatedValue: the brightest spots clip.
  double spotSaturatedFraction = 0.0;
};

// What makes a level acceptable.
struct LevelPickOptions {
  // The largest p99 must reach this multiple of the noise's spreadMax.
  double noiseFactor = 4.0;
  double maxSaturated = 0.02;   // highest saturatedFraction allowed
  double minLitFraction = 0.0;  // lowest litFraction allowed
  // calib_pick_lit_level only: the multiple of the decoder's peak thresholds
  // a level's dimmest lit spots should reach (kCalibDefaultThresholdMargin
  // when not positive). maxSaturated there also limits
  // spotSaturatedFraction.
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

// The lowest max-difference value that stands clearly above the noise in
// channel c (0 red, 1 green, 2 blue): kCalibNoiseFloorSigmas times the
// deviation the channel's spread tells over noise->frameCount frames (the
// 95th percentile of the range of that many normal values), rounded up,
// at least kCalibMinPeakThreshold and at most kCalibMaxPeakThreshold.
// kCalibThresholdWithoutNoise when noise is null; a spread that is not a
// number or not positive gives kCalibMinPeakThreshold.
std::int32_t calib_noise_floor(const NoiseStats* noise, int c);

// Measures the lit spots of `lit` against `dark` into the spot fields of
// `out` (spots, dimSpot, spotSaturatedFraction), leaving the others
// alone. Each pixel lights one channel (plan_render_level).
// A channel keeps at most `expected` spots: a caller that knows how many
// pixels light up in each channel passes that many, so that reflections
// and cross-talk beyond them do not count as the dimmest. The noise floor
// is calib_noise_floor's for `noise` (null: without noise). Returns 1; 0,
// leaving `out` alone, when dark, lit or out is null, either frame has a
// side below 1 or a null plane, the two sizes differ, expected is below 1
// or scratch memory runs out.
int calib_spot_stats(const FramePlanes* dark, const FramePlanes* lit,
                     const NoiseStats* noise, std::int64_t expected,
                     LevelStats* out);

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

// Picks the level for the scans from their dimmest lit spots
// (calib_spot_stats). An entry is usable when it has spots, both its
// saturatedFraction and its spotSaturatedFraction are at most
// maxSaturated (the brightest spots do not clip), its litFraction is at
// least minLitFraction and the dimmest spots of each channel with spots
// reach that channel's noise floor (calib_noise_floor; without noise the
// thresholds of `decoder` themselves). Of the usable entries, those that
// show the dimmest spots at all (as many spots as the usable entry with
// the most, less a fiftieth of them, at least one) and whose dimmest spots
// reach options->thresholdMargin times the larger of the noise floor and
// the threshold of `decoder` in each channel with spots, the one with the
// smallest level wins (the first of equal levels); when none does, the
// usable entry with the largest level (the first of equal levels), which
// gives the dimmest spots the most light the brightest allow. The
// decoder's thresholds are read as the decoder reads them, their low 8
// bits (at least 1). A null decoder means the decoder's defaults
// (decode_default_options), a null options the defaults. Returns the
// entry's index; -1 when none is usable, levels is null or count is below
// 1.
std::int32_t calib_pick_lit_level(const LevelStats* levels, std::int32_t count,
                                  const NoiseStats* noise,
                                  const DecodeOptions* decoder,
                                  const LevelPickOptions* options);

// Sets the peak thresholds and code limits of `options` from what
// calibration measured. Without noise (null) nothing changes: the caller's
// thresholds, normally the decoder's defaults, stay. With noise, each
// channel's threshold becomes the larger of its noise floor
// (calib_noise_floor) and the caller's threshold (its low 8 bits, as the
// decoder reads it, at least 1) or, where litSpots (may be null) holds a
// positive value for the channel (the dimmest lit spots of the scan's
// level, LevelStats::dimSpot), the smaller of that and
// kCalibSpotThresholdShare times the value, rounded up; at most
// kCalibMaxPeakThreshold. So the noise raises a threshold and dim spots
// lower it, never below the noise floor. Where a threshold is lowered
// below kCalibLimitShare times the caller's, the code limits that would
// drop the spots it lets in are lowered by its share of that (rounded, at
// least 1): minMargin and minBitContrast by the lower of the red and green
// shares, minMarginBlue and minBitContrastBlue (each from the general
// limit when not positive) by the blue share; the blue limits are then set
// explicitly, so that a blue limit taken from the general one keeps its
// value. Other thresholds leave the limits alone.
// Changes nothing when noise or options is null.
void calib_scan_thresholds(const NoiseStats* noise, const double* litSpots,
                           DecodeOptions* options);

}  // namespace nsc

#endif  // NSC_CALIBRATE_CALIBRATION_H_
