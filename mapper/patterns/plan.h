// The scan plan: the fixed sequence of light patterns from which a camera
// recording tells every scanned pixel apart.
//
// Pixel i of the plan (counted from 0) carries the code c = i + 1, shown bit
// by bit as the reflected Gray code g = c ^ (c >> 1). Every bit frame is
// followed by its inverse, the bit sequence is repeated in a second pass,
// and each pass ends with one parity frame pair. A lit pixel lights one of
// its first three channels, its colour slot, chosen by its index modulo 3
// and, under the rotated protocol, shifted by one channel per pass. Four
// frames come first: a dim baseline and one flood per channel position.
//
// Frame order for B bits and P passes (b from 0, the least significant bit
// of g; p from 0), F = (2B + 2) * P + 4 frames in all:
//   0                   "baseline"   slots 0 to 2 of every pixel at 13
//   1, 2, 3             "R-full", "G-full", "B-full": one slot at the level
//   4 + 2Bp + 2b        "bit b"      pixels whose g has bit b set
//   5 + 2Bp + 2b        "bit b′"     pixels whose g has bit b clear
//   4 + 2BP + 2p        "parity"     pixels of odd parity
//   5 + 2BP + 2p        "parity′"    pixels of even parity
// Labels of the second pass end in " / 2".
//
// The module also renders the review sweep, a band of light moved across a
// mapped grid. Every render writes into a caller buffer without allocating.
// No function locks: a plan may be rendered from several threads as long as
// no thread changes its level or frees it meanwhile.
#ifndef NSC_PATTERNS_PLAN_H_
#define NSC_PATTERNS_PLAN_H_

#include <cstdint>

namespace nsc {

// Value of every lit channel of the baseline frame, whatever the level.
inline constexpr std::uint8_t kPlanBaselineLevel = 13;
// Level of a freshly created plan.
inline constexpr std::uint8_t kPlanDefaultLevel = 192;
// The scheme value that selects the rotated protocol.
inline constexpr std::uint32_t kPlanSchemeRotated = 1;
// Protocol names: colour slots rotated by one channel per pass, and fixed.
inline constexpr const char kPlanProtocolRotated[] = "gray-rgb-mux-p1-cd1";
inline constexpr const char kPlanProtocolPlain[] = "gray-rgb-mux-p1";
// Size of the label buffer the scan run passes to plan_frame_label; the
// longest label, "bit 10′ / 2", is 13 bytes before its NUL.
inline constexpr std::int32_t kPlanLabelBufferSize = 40;
// Level of the review sweep the session plays after a scan, chosen low so
// that the animation does not dazzle whatever the scan brightness was.
inline constexpr std::uint8_t kPlanSweepLevel = 80;

// One selected port of the scan layout: pixelCount pixels whose first
// channels lie channelsPerPixel bytes apart from startChannel on. A
// channelsPerPixel below 1 (read as signed) counts as 3.
struct ScanSegment {
  std::uint32_t startChannel = 0;
  std::uint32_t pixelCount = 0;
  std::uint32_t channelsPerPixel = 0;
};

// The decoder's view of a plan. The caller owns the record and allocates
// the four arrays; plan_decode_tables fills them. A negative index marks an
// absent frame (a schedule filled from a plan has none).
struct PatternSchedule {
  std::int32_t bitCount = 0;   // B
  std::int32_t passCount = 0;  // P
  // B * P frame indices; element [b * P + p] shows bit b of pass p.
  std::int32_t* positive = nullptr;
  // B * P frame indices; the inverse frame of the same bit and pass.
  std::int32_t* negative = nullptr;
  // P frame indices: the parity frame of each pass.
  std::int32_t* parity = nullptr;
  // P frame indices: the inverse parity frame of each pass.
  std::int32_t* parityInverse = nullptr;
};

// Opaque plan handle; made by plan_create, released by plan_free.
struct ScanPlan;

// Builds a plan for pixelCount pixels placed from the segments in order
// (segments may be null when segmentCount is below 1). Placing stops once
// pixelCount pixels are placed; when the segments hold fewer, the plan holds
// only those, while the bit count still follows pixelCount. passes is
// clamped to 1..2; scheme kPlanSchemeRotated selects the rotated protocol,
// any other value the fixed one. The level starts at kPlanDefaultLevel.
// Returns null when pixelCount is negative or memory runs out.
ScanPlan* plan_create(const ScanSegment* segments, std::int32_t segmentCount,
                      std::int32_t pixelCount, std::int32_t passes,
                      std::uint32_t scheme);

// Frees the plan; null is ignored.
void plan_free(ScanPlan* plan);

// Number of frames F; 0 for a null plan.
std::int32_t plan_frame_count(const ScanPlan* plan);

// Bit count B, the smallest B with 2^B > pixel count; 0 for a null plan.
std::int32_t plan_bit_count(const ScanPlan* plan);

// Pass count P (1 or 2); 1 for a null plan.
std::int32_t plan_pass_count(const ScanPlan* plan);

// Frame length in bytes every render needs: the largest pixel offset plus
// its channels per pixel; 0 for a plan without pixels or a null plan. A
// pixel whose end lies beyond the signed 32-bit range does not count and
// none of its channels is ever written.
std::int32_t plan_buffer_length(const ScanPlan* plan);

// Value of every lit channel in flood, bit and parity frames; 0 for a null
// plan.
std::uint8_t plan_level(const ScanPlan* plan);

// Sets the level used by every later render; null is ignored.
void plan_set_level(ScanPlan* plan, std::uint8_t level);

// Static protocol name: kPlanProtocolRotated under the rotated scheme,
// kPlanProtocolPlain otherwise and for a null plan.
const char* plan_scheme_name(const ScanPlan* plan);

// Renders frame frameIndex into buffer. Returns 0 on success. Returns -1
// with the buffer untouched for a null plan, a length below
// plan_buffer_length or a null buffer where bytes are due; returns -1 with the
// first plan_buffer_length bytes zeroed for a frame index outside 0..F-1. Bytes
// beyond plan_buffer_length are never touched.
int plan_render_frame(const ScanPlan* plan, std::int32_t frameIndex,
                      std::uint8_t* buffer, std::int32_t length);

// Renders the calibration frame of level: every pixel lights its first-pass
// colour slot (index modulo 3) at level. Returns 0, or -1 with the buffer
// untouched for a null plan, a short buffer or a null buffer where bytes
// are due.
int plan_render_level(const ScanPlan* plan, std::uint8_t level,
                      std::uint8_t* buffer, std::int32_t length);

// Writes the label of frame frameIndex into text as NUL-terminated UTF-8
// and returns 0. Returns -1 without writing for a null plan, a null text or
// a size below 1; otherwise -1 with an empty text when the index is outside
// 0..F-1 (for a plan of 0 bits, everything after the floods) or the label
// does not fit with its NUL into size bytes.
int plan_frame_label(const ScanPlan* plan, std::int32_t frameIndex, char* text,
                     std::int32_t size);

// Frame index of the flood of channel position: 1 below 0, else
// min(position, 2) + 1. The plan is not read and may be null.
std::int32_t plan_flood_frame(const ScanPlan* plan, std::int32_t position);

// Fills the decoder's frame tables (see PatternSchedule): B * P, B * P, P
// and P values. Each array may be null and is then skipped; a null plan
// writes nothing.
void plan_decode_tables(const ScanPlan* plan, std::int32_t* positive,
                        std::int32_t* negative, std::int32_t* parity,
                        std::int32_t* parityInverse);

// Writes the colour shift of each of passes passes for the protocol name
// (p mod 3 under kPlanProtocolRotated, 0 under kPlanProtocolPlain) and
// returns passes. Returns -1 and writes nothing when name or shifts is
// null, passes is below 1 or the name is neither protocol.
std::int32_t plan_colour_shifts(const char* name, std::int32_t* shifts,
                                std::int32_t passes);

// Number of review sweep frames for a grid of cols x rows cells:
// cols + rows + 2 * band with band = max(min(cols, rows) / 20, 2). Returns 0
// when cols or rows is below 1, or when the count exceeds the signed 32-bit
// range.
std::int32_t plan_sweep_frame_count(std::int32_t cols, std::int32_t rows);

// Renders every review sweep frame, plan_sweep_frame_count of them, back to
// back into out, frameLength bytes each (each frame is cleared first; bytes
// after the last frame are not touched). cells holds cols * rows node ids,
// row-major (row r, column k at r * cols + k), 0 for an empty cell; node id
// n (1..nodeCount) has its first channel at offsets[n - 1], read as a
// signed position. A red band (channel + 0 at level, + 1 and + 2 at
// level >> 2) rises from the last row to row 0, then a green band
// (+ 1 at level, + 0 and + 2 at level >> 2) moves from column 0 to the
// last column; each phase ends dark. Channels outside the frame are
// skipped. Returns the frame count, or -1 when cols or rows is below 1,
// cells, offsets or out is null, nodeCount or frameLength is below 1, or
// the frames do not fit into outLength bytes.
std::int32_t plan_render_sweep(std::int32_t cols, std::int32_t rows,
                               const std::uint32_t* cells,
                               const std::uint32_t* offsets,
                               std::int32_t nodeCount, std::int32_t frameLength,
                               std::uint8_t level, std::uint8_t* out,
                               std::int32_t outLength);

// printf-style formatting into text. Returns 0 when the text and its NUL
// fit into size bytes; otherwise (also for a null format) -1 with text[0]
// set to NUL. Returns -1 without writing for a null text or a size below 1.
int plan_format(char* text, std::int32_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace nsc

#endif  // NSC_PATTERNS_PLAN_H_
