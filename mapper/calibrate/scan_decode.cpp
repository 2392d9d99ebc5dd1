#include "calibrate/scan_decode.h"

namespace nsc {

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
  DecodeOptions& options = inputs->options;
  options = DecodeOptions{};
  decode_scan_thresholds(calibration, &options);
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
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i]) borrowed = frames[i];
    if (borrowed) inputs->planes[i] = *borrowed;
  }
  for (std::size_t i = frames.size(); i-- > 0;) {
    if (frames[i]) borrowed = frames[i];
    if (!frames[i] && inputs->planes[i].r == nullptr) {
      inputs->planes[i] = *borrowed;
    }
  }

  PatternSchedule& schedule = inputs->schedule;
  schedule.bitCount = bits;
  schedule.passCount = passes;
  schedule.positive = inputs->positive.data();
  schedule.negative = inputs->negative.data();
  schedule.parity = inputs->parity.data();
  schedule.parityInverse = inputs->parityInverse.data();
}

}  // namespace nsc
