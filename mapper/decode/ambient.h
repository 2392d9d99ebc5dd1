// Ambient light that changes the whole picture from frame to frame. Mains
// lighting flickers at 100 or 120 Hz, and a short exposure catches it at
// another phase in every frame; a camera's automatic exposure drifts the
// gain of the whole picture over seconds. Neither is the camera's noise nor
// the pixels' light, yet both move every position of a frame against every
// other frame. So each frame that is compared with another one (the dark
// and lit frames of calibration, the settle probes, the scan's pattern
// frames) first has its ambient brought to that of a reference frame.
//
// The change is measured where no pixel lights: the picture is cut into
// tiles, and per channel each tile gives the median of frame minus
// reference over a grid of its positions, the median of the reference
// there, and how far its differences spread. Lit spots cover a small share
// of most tiles, so the medians follow the background; where a prop lights
// much of a tile (a flood lights every pixel, if in one colour) its
// differences spread far beyond the noise, and only the tiles that spread
// about as little as the steadiest ones are used. Where the room's light
// reaches the camera through reflections the background varies across the
// picture and the change is partly multiplicative: across the tiles the
// change is fitted as offset + slope * reference, robustly (the median of
// the pairwise slopes, then least squares over the tiles that fit it), and
// as a plain offset where the reference's tiles do not spread far enough to
// tell a slope. The offset is then refined over the fitting tiles'
// positions within the noise of the fit, which leaves the light out. The
// change is taken off every position of the frame, the slope applied within
// the background's range of reference values only, so that the pixels'
// light keeps its size; a position the camera clipped (255) stays clipped.
// A steady scene gives a change well below half a unit, which rounds to
// nothing: its frames are left exactly as they were. (Only a prop that
// leaves no background clear, its spots' glow reaching every tile, gives
// a unit or so in the frames that light it.)
//
// The functions keep no state and may run on any thread. They never write
// through a null pointer: a null record, a side below 1, a null plane or
// frames of different sizes make them report unusable input.
#ifndef NSC_DECODE_AMBIENT_H_
#define NSC_DECODE_AMBIENT_H_

#include <cstdint>

#include "decode/frame_planes.h"

namespace nsc {

// Tiles along the picture's longer side; the shorter side gets as many of
// the same size as it holds.
inline constexpr std::int32_t kAmbientTilesAcross = 16;
// Grid positions read along a tile's side: about this many (the grid's
// step is the tile's side divided by it, at least 1).
inline constexpr std::int32_t kAmbientSamplesAcross = 8;
// Fewest tiles with readable positions a channel's change rests on.
inline constexpr std::int32_t kAmbientMinTiles = 4;
// Spread of the tiles' reference medians (between the 10th and the 90th
// percentile) from which a slope is fitted; below it, an offset only.
inline constexpr double kAmbientSlopeSpread = 16.0;

// How a frame's ambient differs from the reference's, per channel in the
// order red, green, blue: where no pixel lights, a position whose reference
// value is v shows about v + offset + slope * clamp(v, low, high) in the
// frame.
struct AmbientChange {
  double offset[3] = {0, 0, 0};
  double slope[3] = {0, 0, 0};  // 0 where an offset only was fitted
  // The range of the tiles' reference medians the fit spans.
  double low[3] = {0, 0, 0};
  double high[3] = {0, 0, 0};
  // Tiles the channel's change rests on; 0: not measured (no change).
  std::int32_t tiles[3] = {0, 0, 0};
};

// Measures the change of `frame` against `reference` into `out` (replaced).
// A channel with fewer than kAmbientMinTiles tiles whose readable positions
// (neither value 0 nor 255) make up half of the tile's grid is left
// unmeasured. Returns 1; 0, leaving `out` alone, when a record is null,
// either frame has a side below 1 or a null plane, or the sizes differ.
int ambient_estimate(const FramePlanes* reference, const FramePlanes* frame,
                     AmbientChange* out);

// Measures the change of `frame` against `reference` and takes it off every
// position of `frame`, in place: value - round(offset + slope * clamp(ref,
// low, high)), limited to 0..255, where ref is the reference's value at the
// position; a value of 255 stays. `change` (may be null) receives what was
// measured. Returns 1 when the frame was measured (changed or not); 0,
// changing nothing, for unusable input (as ambient_estimate).
int ambient_match(const FramePlanes* reference, FramePlanes* frame,
                  AmbientChange* change);

// Brings each of `count` frames (null entries skipped) to the ambient of
// the first one given, as ambient_match does: the scan run so matches its
// pattern frames to the baseline's before decoding them against it.
// Returns the number of frames matched to the first.
std::int32_t ambient_match_to_first(FramePlanes* const* frames,
                                    std::int32_t count);

// ambient_match for frames of packed four-byte pixels (blue, green, red, a
// fourth byte that is neither read nor written), each `stride` bytes a row
// (at least 4 * width) and stride * (height - 1) + 4 * width bytes long.
int ambient_match_bgra(const std::uint8_t* reference, std::uint8_t* frame,
                       std::int32_t width, std::int32_t height,
                       std::int32_t stride, AmbientChange* change);

}  // namespace nsc

#endif  // NSC_DECODE_AMBIENT_H_
