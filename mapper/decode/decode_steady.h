// Steadying of decoded positions: the picture's residual translation per
// code frame, measured on the pixels the decode has already found.
//
// The motion model follows a steady drift per cell, fitted through
// registrations of whole block-max images; what the camera does between
// those (a hand or a mount that shakes, a drift the model did not take up)
// stays in the frames. A pixel's code centroid averages the frames in which
// its code lights it, and a different pixel is lit in a different set of
// frames, so each position carries the mean of a different set of those
// residual shifts: an error that varies from pixel to pixel and no common
// offset removes. Once the ids and rough positions are known, every code
// frame shows where a known set of pixels is lit, and the median offset of
// hundreds of small spots measures that frame's translation to a few
// hundredths of a pixel.
//
// Conventions are those of decode_kernels.h: frames indexed by the plan's
// frame indices, camera channel 0 red, 1 green, 2 blue, motion fields in
// frame pixels relative to the baseline frame.
#ifndef NSC_DECODE_DECODE_STEADY_H_
#define NSC_DECODE_DECODE_STEADY_H_

#include <cstdint>

#include "base/parallel.h"
#include "decode/frame_planes.h"
#include "patterns/plan.h"

namespace nsc {

// A decoded pixel as the steadying reads it.
struct SteadyPoint {
  std::int32_t id = 0;  // its code, 1 and up
  double x = 0.0;       // where the baseline frame has it, frame pixels
  double y = 0.0;
  // The camera channel each pass of the schedule shows it in: passChannel[p]
  // for pass p (at most kSteadyMaxPasses passes).
  std::int32_t passChannel[2] = {0, 0};
};

inline constexpr std::int32_t kSteadyMaxPasses = 2;

// Fewest lit pixels a frame must show for its translation to be measured.
inline constexpr std::int32_t kSteadyMinPoints = 8;

// Measures, for every code frame of the schedule (the positive and negative
// frame of each bit and pass; parity frames are not read), how far the
// pixels lit in it sit from where the motion field puts them, and writes
// the translation into residual (2 * frameCount doubles, x then y per
// frame, frame pixels). A code frame is measured when at least
// kSteadyMinPoints of the pixels its code lights, and at least half of
// them, show a spot of light where the translation puts them.
//
// A frame is searched first for the whole-pixel shift, within `search`
// pixels on either axis, that puts the most light on the pixels its code
// lights and the least on those it leaves dark (nearest shifts first, so a
// flat score keeps the smaller shift); then the shift is refined by the
// median offset of the lit pixels' light centroids in a 5 x 5 window, which
// is repeated as the window settles. A pixel lit in the frame counts only
// when its window holds a clear spot of light. Then the translations are
// put relative to the baseline frame: the least-squares line through the
// measured frames' translations over their times is evaluated at the
// baseline frame's time and taken off every measured frame (its mean when
// the times do not spread), so positions stay where the baseline frame saw
// the pixels. Every other frame but the baseline (floods, parity frames,
// code frames that could not be measured) takes the translation
// interpolated over time between the nearest measured frames before and
// after it, or, outside their times, the value of their least-squares line
// at its time; the baseline keeps 0.
//
// misfit (may be null) gets the median distance, over every lit pixel of
// the measured frames, of its spot from where the frame's translation puts
// it: what one translation per frame leaves unexplained, small when the
// field moves every part of the picture as it moved; 0 when nothing was
// measured.
//
// backgrounds (may be null) holds what decode_steady_backgrounds wrote for
// the same frames and schedule; a caller that measures the same frames more
// than once reads each plane's background once that way. Null: the
// backgrounds are found here.
//
// Returns the number of frames measured; 0 leaves residual all zeros.
std::int32_t decode_steady_residuals(
    const FramePlanes* frames, std::int32_t frameCount,
    const double* frameTimes, std::int32_t baselineFrame,
    const PatternSchedule& schedule, const double* motion, std::int32_t cols,
    std::int32_t rows, std::int32_t width, std::int32_t height,
    const SteadyPoint* points, std::int32_t pointCount, std::int32_t search,
    double* residual, double* misfit = nullptr,
    const std::int32_t* backgrounds = nullptr,
    ThreadSource& threads = ThreadSource::machine());

// Writes, for every frame f of frameCount that decode_steady_residuals
// measures, the level most of each of its planes sits at (the median byte)
// to backgrounds[3 * f + c], camera channel c; a missing plane and every
// other frame get 0. backgrounds holds 3 * frameCount values; nothing is
// written for a null pointer or a width or height below 1.
void decode_steady_backgrounds(const FramePlanes* frames,
                               std::int32_t frameCount,
                               const PatternSchedule& schedule,
                               std::int32_t width, std::int32_t height,
                               std::int32_t* backgrounds,
                               ThreadSource& threads = ThreadSource::machine());

}  // namespace nsc

#endif  // NSC_DECODE_DECODE_STEADY_H_
