// The model file writer: turns the result of a scan into the text of a
// model document for the Glowbench sequencer, either a grid model (root
// element "custommodel") from a snapped grid or a point model (root element
// "multipointmodel") from 2D or 3D LED positions.
//
// Documents are UTF-8 XML with LF line ends (the last line included), no
// byte order mark and one attribute per line in a fixed order. Fractional
// numbers look like the C library's "%f" with a full stop whatever the
// locale. The values marked escaped below have &, <, >, " and ' replaced by
// entity references, and what XML 1.0 allows in no document left out, so
// that every XML reader accepts the file: the control characters below
// U+0020 but tab, line feed and carriage return, U+FFFE and U+FFFF, and
// every byte that belongs to no well-formed UTF-8 sequence (a stray
// continuation byte, the bytes of a cut sequence, of an overlong form, of
// a surrogate or of a value above U+10FFFF). Every other byte is copied as
// it is: "A\x01B" is written as "AB", "A&B" as "A&amp;B".
//
// Plain functions without state; they touch no file and may run on any
// thread, also at the same time. A null text argument counts as empty.
// Every result is a NUL-terminated block taken with malloc that the caller
// releases with free; null means memory ran out.
#ifndef NSC_RECONSTRUCT_MODEL_WRITER_H_
#define NSC_RECONSTRUCT_MODEL_WRITER_H_

#include <cstddef>
#include <cstdint>

#include "base/results.h"

namespace nsc {

// One solved 3D point as the point model takes it.
struct ModelPoint3D {
  std::int32_t node = 0;  // the LED id
  // Normalised coordinates of the 3D solve.
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  // 1 when the point was filled in rather than triangulated; the writer
  // does not read it.
  std::int32_t interpolated = 0;
};
static_assert(sizeof(ModelPoint3D) == 5 * sizeof(std::int32_t),
              "ModelPoint3D is five packed 32-bit fields");

// The grid model of a grid `width` columns wide and `height` rows high
// (both at least 1; with a size below 1 no cell is read and the grid text
// is empty). `cells` holds width * height LED ids, row-major (column
// c of row r is element r * width + c, row 0 the top of the camera image);
// 0 is an empty cell. Rows are written top to bottom separated by ";",
// cells separated by "," with nothing for an empty cell. ScaleX and ScaleZ
// are 100 / width, ScaleY 100 / height, each divided in single precision.
// `name`, `stringType` and `sourceVersion` are escaped.
char* xml_model_write_custom(const char* name, std::int32_t width,
                             std::int32_t height, const std::uint32_t* cells,
                             const char* stringType,
                             const char* sourceVersion) noexcept;

// The point model. When `points3d` is not null and `count3d` is not 0, the
// 3D points are written (the 2D arguments are then not read), moved to
// start at the origin, flipped in y and scaled so that their largest extent
// spans 0 to 1. Otherwise the `count2d` 2D points are written (none when
// `points2d` is null) as x, 1 - y, 0. Either way the points are written in
// ascending node order, from copies: the caller's arrays stay untouched.
// `name`, `stringType` and `sourceVersion` are escaped.
char* xml_model_write_multipoint(const char* name, const ModelPoint2D* points2d,
                                 std::size_t count2d,
                                 const ModelPoint3D* points3d,
                                 std::size_t count3d, const char* stringType,
                                 const char* sourceVersion) noexcept;

}  // namespace nsc

#endif  // NSC_RECONSTRUCT_MODEL_WRITER_H_
