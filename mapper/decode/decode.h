// The frame decoder: from the frames of one recorded scan, one frame per
// pattern of the scan plan, to one record per pixel id with the pixel's
// position in the image.
//
// decode_scan_frames estimates the camera's motion over the recording,
// builds per camera channel the max-difference image of the pattern frames
// against the baseline and finds its peaks, learns the camera's colour order
// from the floods (or by a vote over trial decodes), adds the peaks that only
// later passes of a colour-rotated scheme show, reads the code at every peak
// under up to three motion hypotheses, drops readings that do not fit along
// the id sequence, reads missed ids once more, refines positions to subpixel
// and fills the ids that are still missing.
//
// The result does not depend on thread scheduling: the same input gives the
// same records, bit for bit, on one thread or many. The decoder keeps no
// state between calls and only reads its inputs.
#ifndef NSC_DECODE_DECODE_H_
#define NSC_DECODE_DECODE_H_

#include <cstdint>
#include <vector>

#include "decode/decode_motion.h"
#include "decode/frame_planes.h"
#include "patterns/plan.h"

namespace nsc {

struct NoiseStats;

class ThreadSource;

// Settings of one decode. The caller owns the record: value-initialise it
// (every field zero or null), call decode_default_options, then set the
// frame indices, sizes, ledCount and, for a rotated scheme,
// passColourShift.
struct DecodeOptions {
  std::int32_t baselineFrame = 0;  // negative: the decode fails
  // Flood of channel position 0, 1, 2; negative: absent. The first one
  // present is the reference frame of motion estimation.
  std::int32_t floodFrame[3] = {0, 0, 0};
  std::int32_t width = 0;  // frame size in pixels
  std::int32_t height = 0;
  // Size of the image the attitude scales are given in.
  double referenceWidth = 0.0;
  double referenceHeight = 0.0;
  std::int32_t ledCount = 0;            // N: ids 1 to N are accepted
  std::int32_t downsample = 0;          // registration block size
  std::int32_t registrationSearch = 0;  // in registration pixels
  std::int32_t disableMotion = 0;       // non-zero: the motion field is zero
  // Mean-motion jump between consecutive frames that marks an outlier.
  std::int32_t outlierJump = 0;
  std::int32_t peakRadius = 0;  // dilation radius of every peak search
  // Smallest max-difference value of a peak per camera channel, used as a
  // byte (its low 8 bits).
  std::int32_t peakThreshold[3] = {0, 0, 0};
  std::int32_t maxPeaks = 0;      // peaks kept per search
  std::int32_t sampleRadius = 0;  // of the code and colour sampling windows
  std::int32_t minMargin = 0;     // smallest code margin accepted
  // Smallest contrast of the weakest bit of a reading without parity.
  std::int32_t minBitContrast = 0;
  // The two limits above for camera channel 2; not positive: the general
  // limit applies.
  std::int32_t minMarginBlue = 0;
  std::int32_t minBitContrastBlue = 0;
  std::int32_t motionGridCols = 0;  // below 1 counts as 1
  std::int32_t motionGridRows = 0;
  // Optional attitude angles, 3 per frame; used only when both scales are
  // positive (reference pixels per radian).
  const double* frameAttitudes = nullptr;
  double attitudeScaleX = 0.0;
  double attitudeScaleY = 0.0;
  // Colour shift of every pass (P non-negative values), or null.
  const std::int32_t* passColourShift = nullptr;
  // Residual below which one shift per frame replaces the grid; 0 disables.
  double globalMotionBelow = 0.0;
  // Pull of each cell's drift towards the global drift; 0 or less: none.
  double driftPrior = 0.0;
  std::int32_t multiHypothesis = 0;      // decode under up to 3 motions
  std::int32_t extraPassCandidates = 0;  // peaks of later rotated passes
  // Drop output ids above the highest measured id.
  std::int32_t trimBeyondLastMeasured = 0;
  // When the frames were reduced from a larger picture by taking output
  // pixel x from picture pixel trunc(x / s), s = sourceScale between 0 and
  // 1 on both axes: measured positions count each output pixel at
  // s * trunc(x / s), where its light was seen, so that no light sits late
  // by the phase of the reduction at its place. Otherwise (0): the frames
  // are the camera's pictures.
  double sourceScale = 0.0;
  // The threads the decode spreads its work over; null: the machine's.
  ThreadSource* threads = nullptr;
};

// Figures of one decode. The caller value-initialises it and owns the two
// arrays, either of which may be null.
struct DecodeStats {
  // Peaks of the three channel searches (extra pass peaks not counted).
  std::int32_t signalPeakCount = 0;
  // Every byte of the three max-difference images counted in bin
  // value / 32: 3 * width * height counts in all.
  std::int32_t signalHistogram[8] = {};
  // 2 * frameCount doubles: per frame the mean motion relative to the
  // baseline, x then y.
  double* frameTranslations = nullptr;
  // frameCount integers: the outlier frames' indices, ascending.
  std::int32_t* outlierFrames = nullptr;
  // Number of outlier frames; written only when outlierFrames is given.
  std::int32_t outlierCount = 0;
  // Largest distance of a cell's motion from its frame's mean motion.
  double maxMotionResidual = 0.0;
};

// One decoded pixel.
struct DecodedLed {
  std::int32_t id = 0;  // 1 to N: the pixel's place in the plan plus one
  double x = 0.0;       // frame pixels; subpixel for measured records
  double y = 0.0;
  float normX = 0.0f;  // x / max(width, height)
  float normY = 0.0f;
  std::int32_t channel = 0;  // camera channel read in; 0 when estimated
  // Max-difference value at the integer peak; 0 for records added by the
  // recovery and for estimated records.
  std::int32_t signal = 0;
  std::int32_t confidence = 0;  // code margin; 0 when estimated
  std::int32_t estimated = 0;   // 1: filled in along the id sequence
};

// The default of maxPeaks: the most lit spots one peak search keeps, in
// each camera channel.
inline constexpr std::int32_t kDecodeDefaultMaxPeaks = 1500;

// Writes the default of every tuning field, from downsample to
// trimBeyondLastMeasured: downsample 4, registrationSearch 12,
// disableMotion 0, outlierJump 50, peakRadius 6, peakThreshold (80, 80,
// 40), maxPeaks 1500, sampleRadius 2, minMargin 500, minBitContrast 15,
// minMarginBlue 250, minBitContrastBlue 8, a 4 x 4 motion grid, no
// attitudes (scales 0), no pass colour shifts, globalMotionBelow 0,
// driftPrior 30, and multiHypothesis, extraPassCandidates and
// trimBeyondLastMeasured 1. The frame indices, sizes and ledCount are left
// as they are. A null record is ignored.
void decode_default_options(DecodeOptions* options);

// Decodes frameCount frames (a plane triple for every index, all of
// options.width x options.height) taken at frameTimes (seconds; only
// differences matter) under the plan's frame tables. Writes the records,
// ascending by id with no id twice, to out: the lowest min(count, maxLeds)
// of them. stats (may be null) receives the decode's figures. Returns the
// number of records written, 0 when nothing decodes; -1, writing nothing,
// when baselineFrame is negative, when every floodFrame entry is negative,
// or when the baseline or a flood frame lies beyond frameCount.
//
// Every other frame index of the schedule must lie below frameCount.
// Throws std::bad_alloc when memory runs out and std::system_error when a
// worker thread cannot be started; no thread of the call is left running
// then, and out may hold some records.
std::int32_t decode_scan_frames(const FramePlanes* frames,
                                std::int32_t frameCount,
                                const double* frameTimes,
                                const PatternSchedule& schedule,
                                const DecodeOptions& options, DecodedLed* out,
                                std::int32_t maxLeds, DecodeStats* stats);

// The settings of the motion phase that decode_scan_frames derives from
// `options`.
MotionSettings decode_motion_settings(const DecodeOptions& options);

// Code frames of the schedule: for i from 0 to B * P - 1, positive[i] then
// negative[i]; then, when both parity arrays exist, per pass parity[p] then
// parityInverse[p]. Negative entries are left out.
std::vector<std::int32_t> decode_schedule_frames(
    const PatternSchedule& schedule);

// Code frames of pass p: per bit b, positive[b * P + p] then
// negative[b * P + p]; then parity[p] and parityInverse[p] when both arrays
// exist. Negative entries are left out; empty for p outside 0..P - 1.
std::vector<std::int32_t> decode_schedule_pass_frames(
    const PatternSchedule& schedule, std::int32_t p);

}  // namespace nsc

#endif  // NSC_DECODE_DECODE_H_
