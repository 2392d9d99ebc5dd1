// What the decode of a scan reads: the decoder's settings, with the
// thresholds calibration measured, the plan's frame tables and a plane
// triple for every frame. The scan run and calibration both take them from
// here, so that calibration picks its level against the thresholds the
// scans decode with.
#ifndef NSC_CALIBRATE_SCAN_DECODE_H_
#define NSC_CALIBRATE_SCAN_DECODE_H_

#include <cstdint>
#include <vector>

#include "base/results.h"
#include "calibrate/calibration.h"
#include "decode/decode.h"
#include "decode/frame_planes.h"
#include "patterns/plan.h"

namespace nsc {

// The settings every scan decodes with: decode_default_options, with the
// peak thresholds and code limits taken from the camera's noise and the
// dimmest lit spots that calibration measured (calib_scan_thresholds) when
// `calibration` is given; its noise must be valid then. The frame indices,
// sizes and ledCount are left as they are.
void decode_scan_thresholds(const CalibrationResult* calibration,
                            DecodeOptions* options);

// The light that the scan's floods show over its baseline, per camera
// channel, from the flood that shows the most spots in the channel (each
// flood lights all ledCount pixels in its colour): its dimmest lit spots
// (calib_spot_stats with the noise) and its largest difference anywhere.
// The decoder finds the pixels in the pattern frames' differences from the
// baseline, which lights every pixel dimly: on a bright prop whose light
// the camera compresses, a level's spots stand far less over the baseline
// than over the dark picture calibration measured them against. Zeros
// where no flood shows a spot.
struct FloodLight {
  double dimSpot[3] = {0, 0, 0};
  double peak[3] = {0, 0, 0};
};

// Measures FloodLight; null floods are skipped, a null baseline gives
// zeros.
FloodLight decode_flood_light(const FramePlanes* baseline,
                              const FramePlanes* const floods[3],
                              const NoiseStats* noise, std::int32_t ledCount);

// What one decode of a scan reads besides the frames' times: its options,
// its schedule with the plan's frame tables, and a plane triple for every
// frame. Filled by decode_scan_inputs; never copied, since the options and
// the schedule point into its own arrays. The planes are borrowed and stay
// the caller's.
struct ScanDecodeInputs {
  ScanDecodeInputs() = default;
  ScanDecodeInputs(const ScanDecodeInputs&) = delete;
  ScanDecodeInputs& operator=(const ScanDecodeInputs&) = delete;

  DecodeOptions options{};
  PatternSchedule schedule;
  std::vector<FramePlanes> planes;
  std::vector<std::int32_t> positive;
  std::vector<std::int32_t> negative;
  std::vector<std::int32_t> parity;
  std::vector<std::int32_t> parityInverse;
  std::vector<std::int32_t> passColourShift;
};

// Fills `inputs` for decoding the frames of a scan recorded under `plan`:
// frames[f] holds the planes of frame f (each width x height), null where
// the recording gave none; at least one is present.
// The options are decode_scan_thresholds' for `calibration` (null: none
// valid), except in a channel where the floods' largest difference from
// the baseline stays below the threshold that gives: there the floods'
// dimmest spots over the baseline (decode_flood_light) stand for
// calibration's, so that the threshold counts the light the decoder sees
// (a recording whose floods show nothing over the noise keeps its
// thresholds); the plan's baseline
// (frame 0) and flood frames, the size (also as the reference size),
// sourceScale, ledCount and the plan's colour shifts when it has one for
// every pass. A missing frame is left out of the decode: its entries in
// the tables and the options become absent (-1), and its slot borrows the
// planes of the nearest frame before it (or after it), which only the
// motion estimate's downsampling reads.
void decode_scan_inputs(const ScanPlan* plan,
                        const CalibrationResult* calibration,
                        const std::vector<const FramePlanes*>& frames,
                        std::int32_t width, std::int32_t height,
                        double sourceScale, std::int32_t ledCount,
                        ScanDecodeInputs* inputs);

}  // namespace nsc

#endif  // NSC_CALIBRATE_SCAN_DECODE_H_
