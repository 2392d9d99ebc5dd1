// Building blocks of the frame decoder: the max-difference image of one
// camera channel over pattern frames, its peak search, the reading of one
// pixel's Gray code with parity repair, the subpixel centroid of a peak, the
// camera's colour order from the flood frames, and the motion lookup that
// every sampling step goes through.
//
// Conventions shared by all functions:
// - A byte plane is width * height bytes, row-major, top row first.
// - A frame set is an array of FramePlanes indexed by the frame indices of
//   the plan (see plan.h); camera channel 0 is `r`, 1 `g`, 2 `b`. Every
//   plane of one decode has the same width and height; frame indices and
//   array sizes are the caller's duty.
// - A motion field holds, for frame f and cell k = row * cols + col of a
//   cols x rows grid, the shift (dx, dy) at elements 2 * (f * cells + k) and
//   2 * (f * cells + k) + 1: what lies at baseline position (x, y) lies at
//   (x + dx, y + dy) in frame f. A field with cols < 2 and rows < 2 has one
//   pair per frame. A null field reads as no motion.
// - Shifts become whole pixels by rounding halves away from zero. A shift
//   that is not a number moves the position outside every frame, so a NaN
//   field never turns into a wild index.
// - A sample window of radius r is the (2r + 1) x (2r + 1) square around a
//   centre, clipped to the image; a negative radius counts as 0.
//
// Every function is re-entrant: it keeps no state, only reads the frames,
// field and schedule, and writes only its own outputs, so the decoder runs
// them on several threads at once over the same read-only frames.
#ifndef NSC_DECODE_DECODE_KERNELS_H_
#define NSC_DECODE_DECODE_KERNELS_H_

#include <cstdint>

#include "decode/frame_planes.h"
#include "patterns/plan.h"

namespace nsc {

// One local maximum of a max-difference image.
struct Peak {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint8_t value = 0;  // the image value at (x, y)
};

// The best reading found so far for one pixel id. Its score is
// 5 * brightness + margin.
struct LedCandidate {
  std::int32_t id = 0;
  std::int32_t x = 0;  // frame pixels
  std::int32_t y = 0;
  std::int32_t channel = 0;  // camera channel of the peak search
  // Max-difference value at (x, y) in that channel's image; 0 for a
  // candidate added by the recovery along the id sequence.
  std::int32_t brightness = 0;
  std::int32_t margin = 0;  // code margin of its reading
};

// A shift of the motion field, in frame pixels.
struct MotionShift {
  double dx = 0.0;
  double dy = 0.0;
};

// A position in frame pixels.
struct SubpixelPoint {
  double x = 0.0;
  double y = 0.0;
};

// Parity status of a code reading.
inline constexpr std::int32_t kParityNone = 0;
inline constexpr std::int32_t kParityAgreed = 1;
inline constexpr std::int32_t kParityDisagreed = 2;
// The parity frames were read, but with two weak bits (the parity bit
// counted; see decode_bit_is_weak) one parity bit cannot settle the code.
inline constexpr std::int32_t kParityUnsure = 3;

// Most bits a code reading uses; an id is a signed 32-bit value, and a plan
// never has more than 31 bits.
inline constexpr std::int32_t kDecodeMaxBits = 32;

// Shift of frame f at (x, y) of a width x height frame. A one-pair field
// returns the frame's pair. A grid is interpolated bilinearly between cell
// centres (cell i of C columns centred at x = (i + 0.5) * width / C) and
// holds the edge cells' values outside the outermost centres. A coordinate
// that is not a number, or a width or height below 1, reads the first cell
// in that direction.
MotionShift decode_motion_at(const double* motion, std::int32_t cols,
                             std::int32_t rows, std::int32_t f, double x,
                             double y, std::int32_t width, std::int32_t height);

// Fills out (width * height bytes) with, per baseline pixel, how much
// brighter camera channel c (0 red, 1 green, anything else blue) became at
// best over the frames of frameList: the largest positive difference of the
// frame's byte at the shifted position minus the baseline's byte at the
// unshifted one, 0 where no frame was brighter or the shifted position left
// the frame. Negative entries of frameList are skipped.
void decode_max_difference(const FramePlanes* frames,
                           const FramePlanes& baseline, const double* motion,
                           std::int32_t cols, std::int32_t rows,
                           const std::int32_t* frameList,
                           std::int32_t frameCount, std::int32_t c,
                           std::int32_t width, std::int32_t height,
                           std::uint8_t* out);

// decode_max_difference for several channels at once and for rows rowBegin
// to rowEnd - 1 only (held to the frame): out[k] (width * height bytes, of
// which only those rows are written) gets channel channels[k]'s image,
// k below channelCount. The motion field's shifts are found once per row
// for every channel; the images of disjoint row ranges may be written on
// several threads at once.
void decode_max_differences(const FramePlanes* frames,
                            const FramePlanes& baseline, const double* motion,
                            std::int32_t cols, std::int32_t rows,
                            const std::int32_t* frameList,
                            std::int32_t frameCount,
                            const std::int32_t* channels,
                            std::int32_t channelCount, std::int32_t width,
                            std::int32_t height, std::int32_t rowBegin,
                            std::int32_t rowEnd, std::uint8_t* const* out);

// Fills out with the maximum of in over the window of radius r around every
// pixel (a separable filter). in and out must not overlap. Returns true;
// false when its scratch row could not be allocated, and out is then all 0.
bool decode_dilate(const std::uint8_t* in, std::uint8_t* out,
                   std::int32_t width, std::int32_t height, std::int32_t r);

// Finds every pixel of image whose value is >= threshold and equal to the
// maximum of its window of radius r (every pixel of a flat top counts), and
// writes the first min(count, maxPeaks, capacity) of them to out, highest
// value first; peaks of equal value keep scan order (rows from the top,
// each row from the left), so runs are repeatable. Returns the number
// written: 0 for a width or height below 1 (the image is not read), a
// maxPeaks or capacity below 1, or when scratch memory ran out.
std::int32_t decode_find_peaks(const std::uint8_t* image, std::int32_t width,
                               std::int32_t height, std::int32_t r,
                               std::uint8_t threshold, std::int32_t maxPeaks,
                               Peak* out, std::int32_t capacity);

// Intensity-weighted centre of the window of radius 2 around (x, y) of a
// max-difference image, above the window's smallest value. Returns (x, y)
// when the window is empty or flat.
SubpixelPoint decode_subpixel_centroid(const std::uint8_t* image,
                                       std::int32_t width, std::int32_t height,
                                       std::int32_t x, std::int32_t y);

// Intensity-weighted centre of the pixel read as `id` near (x, y), found
// in the frames that show its code rather than in a max-difference image.
// For every bit and pass the window of radius 2 around (x, y) is sampled in
// the frame where the code lights the pixel and in the frame where it
// leaves it dark, each through the motion field at its exact (subpixel)
// shift with bilinear interpolation; the lit-minus-dark windows are
// averaged, and the centre is taken above the mean window's smallest value.
// Averaging many frames lets sensor noise, compression artefacts and a
// camera's shake cancel where the maximum over frames would keep the
// largest of each; a static background cancels in every difference. Pass
// p reads channel passChannels[p] when given, else c. With sourceScale s
// between 0 and 1 (frames reduced by nearest neighbour, see
// DecodeOptions::sourceScale) each pixel v of the window counts at
// s * trunc(v / s). Returns that position of (x, y) when no pair of frames
// exists or the mean window holds no light.
SubpixelPoint decode_code_centroid(
    const FramePlanes* frames, const PatternSchedule& schedule,
    const double* motion, std::int32_t cols, std::int32_t rows,
    std::int32_t width, std::int32_t height, std::int32_t x, std::int32_t y,
    std::int32_t id, std::int32_t c, const std::int32_t* passChannels,
    double sourceScale = 0.0);

// A bit of a reading is weak when its difference |pos - neg| is below
// 1 / kDecodeWeakBitShare of the strongest difference of the reading's code
// bits: a second pixel of the same colour slot in the window, lit where the
// first is dark, brings the two sums together.
inline constexpr std::int64_t kDecodeWeakBitShare = 4;

// Whether a bit of difference `difference` is weak in a reading whose
// strongest code bit has difference `strongest`.
inline bool decode_bit_is_weak(std::int64_t difference,
                               std::int64_t strongest) {
  return difference * kDecodeWeakBitShare < strongest;
}

// The weak code bits of a reading's bitSums (the pairs (pos_b, neg_b) of
// `bits` bits, at most kDecodeMaxBits of them read): bit b of the result
// is set when bit b is weak.
std::uint32_t decode_weak_bits(const std::int32_t* bitSums, std::int32_t bits);

// Reads the code at pixel (x, y): for every bit b, the window maxima (radius
// r, at the position shifted by the motion field) of the bit's frames and of
// their inverse frames are summed over the passes; a bit reads 1 when its
// positive sum is larger. Pass p samples camera channel passChannels[p]
// when passChannels is given (P values), else channel c. When the schedule
// has parity frames and they disagree with the code, the weakest bit is
// flipped if its difference is no larger than the parity difference.
// Negative frame indices contribute nothing; only the first kDecodeMaxBits
// bits are read. Returns the Gray code converted to binary, 0 for a dark
// reading. Each optional output receives, when given: margin the summed
// absolute differences (parity included), parityStatus kParityNone without
// parity frames, kParityUnsure when two of the code's bits and the parity
// bit are weak (one parity bit settles one doubtful bit, never two, so the
// code it agrees with or repairs to is a guess), else kParityAgreed or
// kParityDisagreed, bitSums the pairs (pos_b, neg_b) as 2B values (after a
// repair the flipped bit's pair is exchanged). Sums beyond the signed
// 32-bit range are written saturated.
std::int32_t decode_led_code(
    const FramePlanes* frames, const PatternSchedule& schedule,
    const double* motion, std::int32_t cols, std::int32_t rows,
    std::int32_t width, std::int32_t height, std::int32_t x, std::int32_t y,
    std::int32_t c, std::int32_t r, const std::int32_t* passChannels,
    std::int32_t* margin, std::int32_t* parityStatus, std::int32_t* bitSums);

// Camera channel that dominates frame f at the n positions (x, y pairs,
// 2n values): every position whose shifted centre lies in the frame votes
// for the channel with the brightest window maximum (radius r), ties
// favouring red, then green. Returns the channel with the most votes (the
// lower channel on equal counts), or -1 when it has fewer than half of the
// n positions or f is negative. confidence (may be null) receives the
// winner's lead over the runner-up in percent of n (integer division), 0
// when -1 is returned for a negative f.
std::int32_t decode_dominant_channel(const FramePlanes* frames, std::int32_t f,
                                     const std::int32_t* positions,
                                     std::int32_t n, const double* motion,
                                     std::int32_t cols, std::int32_t rows,
                                     std::int32_t width, std::int32_t height,
                                     std::int32_t r, std::int32_t* confidence);

// Learns the camera's colour order from the three flood frames
// (floodFrames[L] lights channel position L): channelOrder[L] becomes the
// dominant camera channel of flood L when the three form a permutation of
// 0, 1, 2, and confidence (may be null) the smallest of their confidences.
// Otherwise, and for n < 1, channelOrder is (0, 1, 2) and confidence 0.
void decode_colour_order(const FramePlanes* frames, const double* motion,
                         std::int32_t cols, std::int32_t rows,
                         const std::int32_t* positions, std::int32_t n,
                         const std::int32_t floodFrames[3], std::int32_t width,
                         std::int32_t height, std::int32_t r,
                         std::int32_t channelOrder[3],
                         std::int32_t* confidence);

}  // namespace nsc

#endif  // NSC_DECODE_DECODE_KERNELS_H_
