// Frames split into three colour planes. Calibration, the scan run and the
// decoder's motion estimation read one camera channel at a time, so a packed
// camera frame is split once into a red, a green and a blue plane.
//
// Both operations keep no state and may run on any thread.
#ifndef NSC_DECODE_FRAME_PLANES_H_
#define NSC_DECODE_FRAME_PLANES_H_

#include <cstdint>

namespace nsc {

// One frame as three planes of width * height bytes each (at least one byte),
// one value per pixel, rows top-down: pixel (x, y) is byte y * width + x.
// Filled by planes_from_bgra, released by planes_free.
struct FramePlanes {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint8_t* r = nullptr;
  std::uint8_t* g = nullptr;
  std::uint8_t* b = nullptr;
};

// Splits packed four-byte pixels (blue, green, red, and a fourth byte that is
// not read) of a width x height frame with packed rows (stride 4 * width, as
// every nscwin::BgraFrame has) into `out`, which must hold no buffers (they
// would leak). bgra needs 4 * width * height bytes. A negative width or
// height counts as an empty frame: no pixel is read and each plane gets its
// single byte. Returns 1; returns 0 when a buffer could not be allocated,
// and then out keeps no buffer (all three pointers null) but does keep the
// width and height.
int planes_from_bgra(const std::uint8_t* bgra, std::int32_t width,
                     std::int32_t height, FramePlanes* out);

// Releases the three buffers and sets them null; width and height stay.
// A null record and null buffers are ignored.
void planes_free(FramePlanes* planes);

}  // namespace nsc

#endif  // NSC_DECODE_FRAME_PLANES_H_
