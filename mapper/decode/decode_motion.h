// Motion estimation of the frame decoder: registration images, their
// shift search (whole image and per cell of a coarse grid), the steady drift
// fitted through the anchor registrations, the repair of frames whose motion
// jumps, and the motion field relative to the baseline frame.
//
// Conventions:
// - A registration image is a byte plane (row-major, top row first) made by
//   decode_downsample_max. A shift (dx, dy) of a moving image against a
//   reference image means reference(x, y) is compared with
//   moving(x + dx, y + dy).
// - A motion grid of cols x rows cells is numbered row-major; cell (c, r) of
//   a W x H image covers rows r * H / R to (r + 1) * H / R - 1 and columns
//   c * W / C to (c + 1) * W / C - 1 (integer division), with C and R the
//   column and row counts raised to at least 1.
// - Model motion and motion fields hold 2 * cells doubles per frame, the
//   pair of frame f and cell k at 2 * (f * cells + k) and the element after.
// - A shift search never considers a shift under which the compared region
//   and the moving image do not overlap at all: such a sum compares nothing
//   and would otherwise win every search with 0.
// - A region is textured when its brightest byte stands out from its
//   median, the level of its background, by at least the image's texture
//   contrast (decode_texture_contrast) in both images. Only textured regions
//   measure a shift: in a region of background and sensor noise alone every
//   shift compares noise with noise, and the smallest sum lies wherever the
//   overlap is smallest or the noise happens to agree, not where the
//   picture went.
//
// Every function is re-entrant and keeps no state; each writes only its own
// outputs.
#ifndef NSC_DECODE_DECODE_MOTION_H_
#define NSC_DECODE_DECODE_MOTION_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/frame_planes.h"
#include "patterns/plan.h"

namespace nsc {

// A whole-pixel shift in registration pixels.
struct RegistrationShift {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
};

// Expected motion of a frame: a shift (px, py) in registration pixels and
// an in-image rotation theta in radians about the image centre.
struct MotionPrior {
  double px = 0.0;
  double py = 0.0;
  double theta = 0.0;
};

// One registered frame (or bit-frame pair) that the drift is fitted through.
struct MotionAnchor {
  double time = 0.0;  // seconds, from the decoder's frame times
  // Per cell, the shift x then y in reference pixels (2 * cells values) of
  // the anchor's image against the reference image.
  std::vector<double> shift;
  // Per cell, 1 where the shift was measured on texture and 0 where the
  // cell showed nothing to register; empty: every cell measured.
  std::vector<std::uint8_t> textured;
};

// Downsamples `frame` to a cols x rows image in out (cols * rows bytes): each
// output byte is the largest red, green or blue byte of its block of frame
// pixels. Output column i covers frame columns trunc(i * W / cols) to
// x1 - 1, x1 = max(x0 + 1, min(trunc((i + 1) * W / cols), W)), rows alike.
// Writes nothing when cols, rows, the frame's width or height is below 1 or
// a plane is null.
void decode_downsample_max(const FramePlanes& frame, std::int32_t cols,
                           std::int32_t rows, std::uint8_t* out);

// out[i] = max(a[i], b[i]) for i below n; out may be a or b.
void decode_max_bytes(const std::uint8_t* a, const std::uint8_t* b,
                      std::size_t n, std::uint8_t* out);

// Sum of |reference(x, y) - moving(x + dx, y + dy)| over the rows y0 to
// y1 - 1 and columns x0 to x1 - 1 (ranges clipped to the image) whose
// shifted position lies in the width x height image. After each row that
// added pixels the sum is returned once it is >= limit, so the result is
// exact below the limit and some value >= limit otherwise. An empty overlap
// gives 0.
std::uint64_t decode_sad(const std::uint8_t* reference,
                         const std::uint8_t* moving, std::int32_t width,
                         std::int32_t height, std::int32_t x0, std::int32_t x1,
                         std::int32_t y0, std::int32_t y1, std::int32_t dx,
                         std::int32_t dy, std::uint64_t limit);

// Shift in -S..S (both axes) with the smallest sum of absolute differences
// over the whole overlap (not normalised by its size). Shifts are tried by
// dy, then dx, ascending; on equal sums the first wins. S < 0, or a width
// or height below 1, gives (0, 0).
RegistrationShift decode_register_global(const std::uint8_t* reference,
                                         const std::uint8_t* moving,
                                         std::int32_t width,
                                         std::int32_t height,
                                         std::int32_t radius);

// The contrast a region of `image` (width x height bytes) needs to count as
// textured: 8 interquartile ranges of the image's bytes (each byte read as
// spread evenly over its unit, so that the range of a few grey levels is
// not rounded away), which sensor noise over a background does not reach,
// held to 8..40. 40 is the least light the decoder asks of a pixel, so a
// texture that busy never hides one. 8 for an empty image.
double decode_texture_contrast(const std::uint8_t* image, std::int32_t width,
                               std::int32_t height);

// One shift per cell of a cols x rows grid into out (2 * cells integers, dx
// then dy per cell). The global shift (decode_register_global) starts as
// each cell's best; then the cell searches -S..S (dy, then dx, ascending)
// around its base shift, and only a strictly smaller sum replaces the best.
// The base shift is the global one, or with a prior the prior's shift plus
// its rotation evaluated at the cell's centre (rounded halves away from
// zero; a value that is not a number counts as 0, and one far outside the
// image is held just outside it). A cell without rows, whose brightest
// moving byte is below 16, or that is not textured in both images (see the
// conventions above) takes its base shift unsearched. A searched cell
// compares every shift, the global one included, over the same positions:
// those of the cell that all of them keep inside the image (all that
// overlap when no position does), so that a cell at the border cannot win
// by moving its background out of the picture. S < 0 searches nothing:
// searched cells keep the global shift, which is then (0, 0).
// textured (cells bytes, may be null) gets 1 for every searched cell and 0
// for every other.
void decode_register_grid(const std::uint8_t* reference,
                          const std::uint8_t* moving, std::int32_t width,
                          std::int32_t height, std::int32_t radius,
                          std::int32_t cols, std::int32_t rows,
                          const MotionPrior* prior, std::int32_t* out,
                          std::uint8_t* textured = nullptr);

// Registers one anchor image against the reference image (both width x
// height) on a cols x rows grid and writes per cell the shift x then y in
// reference pixels (2 * cells doubles): the integer shifts times kX and kY.
// One cell uses decode_register_global and ignores the prior; more cells use
// decode_register_grid with the prior (may be null). textured (cells bytes,
// may be null) gets per cell whether its shift was measured on texture; the
// one cell of a 1 x 1 grid is the whole image, with the same rule.
void registerAnchor(const std::uint8_t* reference, const std::uint8_t* image,
                    std::int32_t width, std::int32_t height,
                    std::int32_t radius, std::int32_t cols, std::int32_t rows,
                    const MotionPrior* prior, double kX, double kY, double* out,
                    std::uint8_t* textured = nullptr);

// Pulls a measured value m towards the prior value p: strength s <= 0 gives
// m; otherwise p + s^2 / (max(v, 0) + s^2) * (m - p) for variance v. A
// perfect fit (v = 0) keeps m; v = s^2 lands half way.
double decode_blend(double m, double p, double v, double s);

// Model motion (2 * cells doubles per frame into model) of frameCount
// frames at frameTimes: per cell a steady drift, the least-squares line
// through zero at anchors[0]'s time fitted through the anchors' shifts
// (slope 0 when the squared time offsets of all anchors sum to 1e-9 or
// less). Only shifts measured on texture (MotionAnchor::textured) enter: a
// cell fits the anchors in which it was textured, and the global slopes are
// those of the per-anchor means over the textured cells. A cell whose
// textured anchors' squared time offsets sum to 1e-9 or less takes the
// global slopes. With driftPrior > 0 and two or more cells, each fitted
// cell's slopes are blended towards the global ones by the cell's mean
// squared residual over its textured anchors. Every anchor's shift holds
// 2 * cells values. No anchors, or a cells count below 1, gives all zeros
// (nothing for cells < 1); so does a recording in which nothing was
// textured.
void decode_fit_drift(const MotionAnchor* anchors, std::int32_t anchorCount,
                      std::int32_t cells, const double* frameTimes,
                      std::int32_t frameCount, double driftPrior,
                      double* model);

// Marks frames whose mean model motion jumps: frame i >= 1 is an outlier
// (outlier[i] = 1, else 0) when the cell mean of model[i] differs from that
// of model[i - 1] by more than outlierJump on either axis. repaired, a
// separate array of model's layout, becomes a copy of model in which each
// outlier frame's cells take the mean of the nearest non-outlier frames before
// and after it, the one that exists when only one does, and 0 when neither
// does. Returns the number of outliers.
std::int32_t decode_repair_outliers(const double* model,
                                    std::int32_t frameCount, std::int32_t cells,
                                    double outlierJump, std::uint8_t* outlier,
                                    double* repaired);

// Motion relative to the baseline frame into rel (same layout):
// ((m[i, k] - m[baseline, k]) / sX, (m[i, k] - m[baseline, k]) / sY) per
// axis, exactly 0 for the baseline frame. When translations is not null it
// gets per frame the cell mean of m[i, k] - m[baseline, k] (x then y, not
// divided by the scales; 0 for the baseline). Returns the largest distance
// of any rel[i, k] from the cell mean of rel[i, .] with two or more cells,
// 0 with one. baseline must be a frame index; sX and sY non-zero.
double decode_relative_motion(const double* model, std::int32_t frameCount,
                              std::int32_t cells, std::int32_t baseline,
                              double sX, double sY, double* rel,
                              double* translations);

// Attitude priors of frameCount frames from attitudes (3 angles per frame)
// into priors, with hasPrior[f] set to 1 where frame f has one: only when
// attitudes is given, both scales are positive and the reference frame's
// angles are all numbers; then every frame whose angles are all numbers
// gets px = w(a1 - a1ref) * scaleX / kX, py = w(a0 - a0ref) * scaleY / kY,
// theta = w(a2 - a2ref), w wrapping an angle into -pi..pi. Every other
// hasPrior entry is 0. Returns the number of priors.
std::int32_t decode_attitude_priors(const double* attitudes,
                                    std::int32_t frameCount,
                                    std::int32_t referenceFrame, double scaleX,
                                    double scaleY, double kX, double kY,
                                    MotionPrior* priors,
                                    std::uint8_t* hasPrior);

// The decoder's settings that motion estimation reads.
struct MotionSettings {
  std::int32_t baselineFrame = 0;  // frame the field is relative to
  // The first non-negative entry is the reference frame.
  std::int32_t floodFrame[3] = {-1, -1, -1};
  // Size of the image the attitude scales are given in; a value that is
  // not positive and finite counts as the frame size.
  double referenceWidth = 0.0;
  double referenceHeight = 0.0;
  std::int32_t downsample = 4;           // registration block size
  std::int32_t registrationSearch = 12;  // radius in registration pixels
  std::int32_t disableMotion = 0;        // non-zero: the field is zero
  std::int32_t outlierJump = 50;
  std::int32_t motionGridCols = 4;  // below 1 counts as 1
  std::int32_t motionGridRows = 4;
  const double* frameAttitudes = nullptr;  // 3 angles per frame, or null
  double attitudeScaleX = 0.0;             // reference pixels per radian
  double attitudeScaleY = 0.0;
  double globalMotionBelow = 0.0;  // residual below which one pair per frame
  double driftPrior = 30.0;
};

// The motion phase's results.
struct MotionEstimate {
  // The decode motion field (frame pixels, relative to the baseline) with
  // its grid: the motion grid, or 1 x 1 after the global fallback.
  std::vector<double> field;
  std::int32_t cols = 1;
  std::int32_t rows = 1;
  std::vector<std::uint8_t> outlier;        // per frame: 1 for an outlier
  std::vector<std::int32_t> outlierFrames;  // ascending
  // Per frame, the cell mean of the repaired model motion relative to the
  // baseline, x then y, in reference pixels.
  std::vector<double> frameTranslations;
  double maxMotionResidual = 0.0;
};

// Estimates the motion of frameCount frames (every frame present, all of one
// size) taken at frameTimes: registers the reference frame's flood
// neighbours and the union of each complete bit pair of the schedule
// against the reference frame on block-max images, fits a steady drift per
// grid cell through the shifts measured on texture (a cell that saw none
// moves with the whole picture), repairs frames whose mean motion jumps,
// and expresses the result relative to the baseline frame. With disableMotion
// the model is zero. Returns false, leaving `out` in an unspecified state, when
// the baseline or reference frame is missing or out of range or memory ran out;
// otherwise fills `out` and returns true.
bool decode_estimate_motion(const FramePlanes* frames, std::int32_t frameCount,
                            const double* frameTimes,
                            const PatternSchedule& schedule,
                            const MotionSettings& settings,
                            MotionEstimate* out);

}  // namespace nsc

#endif  // NSC_DECODE_DECODE_MOTION_H_
