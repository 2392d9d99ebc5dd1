/*
 * Builds what one scan decode reads. The decoder options start from calibration's thresholds, and
 * a channel is lowered when the recorded floods stand dimmer over the baseline than calibration
 * measured. The plan's frame tables are added, and every frame slot gets a plane triple.
 * decode_scan_inputs calls decode_scan_thresholds, measures the floods with decode_flood_light,
 * and then calls decode_scan_thresholds again on a patched copy of the calibration. The options
 * and schedule point into the inputs' own vectors, so those vectors must not be resized after the
 * call.
 */
#include "calibrate/scan_decode.h"

#include <algorithm>
#include <cstddef>

namespace nsc {
namespace {

// How many noise floors a flood's largest difference from the baseline must
// reach before its spots may set a threshold.
constexpr double kFloodNoiseFloors = 2.0;

}  // namespace

FloodLight decode_flood_light(const FramePlanes* baseline,
                              const FramePlanes* const floods[3],
                              const NoiseStats* noise, std::int32_t ledCount) {
  FloodLight light;
  // All zeros here makes decode_scan_inputs keep calibration's thresholds in every channel.
  if (baseline == nullptr || floods == nullptr) return light;
  // Largest spot count seen so far per channel; a later flood wins only with strictly more spots,
  // so ties keep the earlier flood.
  std::int32_t most[3] = {0, 0, 0};
  const std::size_t positions = static_cast<std::size_t>(baseline->width) *
                                static_cast<std::size_t>(baseline->height);
  for (int f = 0; f < 3; ++f) {
    LevelStats stats;
    // A null flood, or one whose spot stats fail (any return other than 1), adds nothing; ledCount
    // is clamped to at least 1.
    if (floods[f] == nullptr ||
        calib_spot_stats(baseline, floods[f], noise,
                         std::max<std::int32_t>(1, ledCount), &stats) != 1) {
      continue;
    }
    const std::uint8_t* lit[3] = {floods[f]->r, floods[f]->g, floods[f]->b};
    const std::uint8_t* base[3] = {baseline->r, baseline->g, baseline->b};
    for (int c = 0; c < 3; ++c) {
      if (stats.spots[c] <= most[c]) continue;
      most[c] = stats.spots[c];
      light.dimSpot[c] = stats.dimSpot[c];
      int peak = 0;
      // The uint8 operands promote to int, so a darker pixel gives a negative difference; starting
      // at 0 keeps the peak at 0 then (lit 40, base 60 gives -20).
      for (std::size_t k = 0; k < positions; ++k) {
        peak = std::max(peak, lit[c][k] - base[c][k]);
      }
      light.peak[c] = peak;
    }
  }
  return light;
}

void decode_scan_thresholds(const CalibrationResult* calibration,
                            DecodeOptions* options) {
  decode_default_options(options);
  if (calibration) {
    calib_scan_thresholds(&calibration->noise, calibration->litSpots, options);
  }
}

void decode_scan_inputs(const ScanPlan* plan,
                        const CalibrationResult* calibration,
                        const std::vector<const FramePlanes*>& frames,
                        std::int32_t width, std::int32_t height,
                        double sourceScale, std::int32_t ledCount,
                        ScanDecodeInputs* inputs) {
  // Negative or out-of-range indices give null, as do absent frames.
  const auto frameAt = [&](std::int32_t f) -> const FramePlanes* {
    return f >= 0 && static_cast<std::size_t>(f) < frames.size() ? frames[f]
                                                                 : nullptr;
  };
  const FramePlanes* const floods[3] = {frameAt(plan_flood_frame(plan, 0)),
                                        frameAt(plan_flood_frame(plan, 1)),
                                        frameAt(plan_flood_frame(plan, 2))};
  DecodeOptions& options = inputs->options;
  // Reset so no field from an earlier fill of `inputs` survives.
  options = DecodeOptions{};
  decode_scan_thresholds(calibration, &options);
  if (calibration != nullptr) {
    const FloodLight floodLight =
        decode_flood_light(frameAt(0), floods, &calibration->noise, ledCount);
    CalibrationResult seen = *calibration;
    bool lowered = false;
    for (int c = 0; c < 3; ++c) {
      // A flood that stands no more than the noise's reach over the
      // baseline was not recorded lit (a frame of the wrong time): it
      // tells nothing of the pixels' light.
      const double floor = calib_noise_floor(&calibration->noise, c);
      // Only the threshold's low byte is compared. With floor 5 and threshold 60, a peak of 30
      // swaps in the flood's dimmest spots; a peak of 8 (below 10) or 70 keeps calibration's.
      if (floodLight.dimSpot[c] > 0 &&
          floodLight.peak[c] >= kFloodNoiseFloors * floor &&
          floodLight.peak[c] < (options.peakThreshold[c] & 0xFF)) {
        seen.litSpots[c] = floodLight.dimSpot[c];
        lowered = true;
      }
    }
    // Recomputes every channel from the copy; channels that were not lowered keep calibration's
    // litSpots.
    if (lowered) decode_scan_thresholds(&seen, &options);
  }
  options.baselineFrame = 0;
  for (std::int32_t i = 0; i < 3; ++i) {
    options.floodFrame[i] = plan_flood_frame(plan, i);
  }
  options.width = width;
  options.height = height;
  options.referenceWidth = width;
  options.referenceHeight = height;
  options.sourceScale = sourceScale;
  options.ledCount = ledCount;
  const std::int32_t bits = plan_bit_count(plan);
  const std::int32_t passes = plan_pass_count(plan);
  inputs->passColourShift.assign(static_cast<std::size_t>(passes), 0);
  // The colour shifts are used only when every pass gets one; otherwise the option stays as reset
  // above.
  if (plan_colour_shifts(plan_scheme_name(plan), inputs->passColourShift.data(),
                         passes) == passes) {
    options.passColourShift = inputs->passColourShift.data();
  }
  inputs->positive.assign(static_cast<std::size_t>(bits * passes), 0);
  inputs->negative.assign(inputs->positive.size(), 0);
  inputs->parity.assign(static_cast<std::size_t>(passes), 0);
  inputs->parityInverse.assign(inputs->parity.size(), 0);
  plan_decode_tables(plan, inputs->positive.data(), inputs->negative.data(),
                     inputs->parity.data(), inputs->parityInverse.data());

  const auto frameTotal = static_cast<std::int32_t>(frames.size());
  // Only in-range indices of absent frames count; -1 and out-of-range entries stay as they are.
  const auto missing = [&](std::int32_t f) {
    return f >= 0 && f < frameTotal && frames[f] == nullptr;
  };
  for (std::vector<std::int32_t>* table :
       {&inputs->positive, &inputs->negative, &inputs->parity,
        &inputs->parityInverse}) {
    for (std::int32_t& f : *table) {
      if (missing(f)) f = -1;
    }
  }
  if (missing(options.baselineFrame)) options.baselineFrame = -1;
  for (std::int32_t& f : options.floodFrame) {
    if (missing(f)) f = -1;
  }
  inputs->planes.assign(frames.size(), FramePlanes{});
  const FramePlanes* borrowed = nullptr;
  // Forward pass: each absent slot copies the nearest earlier present frame; leading gaps stay
  // empty. For example, frames [null, A, null, B] become [empty, A, A, B].
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i]) borrowed = frames[i];
    if (borrowed) inputs->planes[i] = *borrowed;
  }
  // Backward pass fills the leading gaps from the nearest later present frame, so the example's
  // slot 0 gets A; at least one present frame is needed here.
  for (std::size_t i = frames.size(); i-- > 0;) {
    if (frames[i]) borrowed = frames[i];
    if (!frames[i] && inputs->planes[i].r == nullptr) {
      inputs->planes[i] = *borrowed;
    }
  }

  // The schedule points into the vectors filled above.
  PatternSchedule& schedule = inputs->schedule;
  schedule.bitCount = bits;
  schedule.passCount = passes;
  schedule.positive = inputs->positive.data();
  schedule.negative = inputs->negative.data();
  schedule.parity = inputs->parity.data();
  schedule.parityInverse = inputs->parityInverse.data();
}

}  // namespace nsc
