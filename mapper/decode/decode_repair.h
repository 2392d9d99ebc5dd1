// Repairs of the frame decoder along the id sequence. The plan places the
// pixels of a port one after another, so a pixel's neighbours in id are its
// neighbours in the image: a reading that does not fit between them is
// dropped, a missed pixel is read once more where its neighbours say it must
// be, and the ids still missing get positions interpolated along the ids.
//
// Ids run from 1 to n, the pixel count. Positions are frame pixels and
// distances Euclidean, in doubles. Every function keeps no state, only reads
// its inputs and writes only its own outputs; an output array that is too
// small truncates the output at its capacity in ascending id order (a
// negative capacity counts as 0). Work and memory follow the number of given
// points and the capacity, never n itself.
#ifndef NSC_DECODE_DECODE_REPAIR_H_
#define NSC_DECODE_DECODE_REPAIR_H_

#include <cstdint>

#include "decode/decode_kernels.h"
#include "decode/frame_planes.h"
#include "patterns/plan.h"

namespace nsc {

// A reading at a whole pixel.
struct RepairPoint {
  std::int32_t id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// A missed id read once more at its predicted position.
struct RecoveryReading {
  std::int32_t id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t channel = 0;  // camera channel the code was read in
  std::int32_t margin = 0;   // code margin of the reading
  // The code bits the reading did not settle: weak (decode_weak_bits) or
  // of a contrast below minBitContrast (decode_recover_missing).
  std::uint32_t weakBits = 0;
};

// A reading with what the decoder knows of how far to trust it.
struct SpotReading {
  std::int32_t id = 0;
  double x = 0.0;
  double y = 0.0;
  std::int32_t channel = 0;  // camera channel of the reading
  // Non-zero when the code was read doubtfully: recovered along the id
  // sequence, repaired or contradicted by the parity, with a weak bit or a
  // low margin, or at a peak beside a brighter one of another colour.
  std::int32_t doubtful = 0;
  std::int64_t score = 0;      // how clearly it was read; higher is clearer
  std::uint32_t weakBits = 0;  // its weak code bits (decode_weak_bits)
  std::int32_t margin = 0;     // its code margin; 0 when not known
};

// A position measured at subpixel precision.
struct MeasuredPoint {
  std::int32_t id = 0;
  double x = 0.0;
  double y = 0.0;
};

// A position filled in along the id sequence.
struct FilledPoint {
  std::int32_t id = 0;
  double x = 0.0;
  double y = 0.0;
  float normX = 0.0f;  // x / max(width, height)
  float normY = 0.0f;
};

// Farthest the outlier rejection and the recovery look for a present
// neighbour, in ids either way.
inline constexpr std::int32_t kRepairNeighbourReach = 6;

// Drops readings that lie too far from the prediction of their neighbours.
// Points with an id outside 1..n, or an id already seen earlier in the
// array, are ignored. The median step is the upper median of the distances
// between consecutive present ids; a present id stays when it is within
// 4 * median of the midpoint of its nearest present neighbours within
// kRepairNeighbourReach ids (of the one neighbour when it has one, always
// when it has none). Every present id stays when n < 1, count < 4, fewer than
// 2 ids are present or the median is below 1. Writes the ids kept, ascending,
// to out (capacity entries) and returns how many were written.
std::int32_t decode_reject_outliers(const RepairPoint* points,
                                    std::int32_t count, std::int32_t n,
                                    std::int32_t* out, std::int32_t capacity);

// Whether the reading at index `at` of readings sorted by id (ids unique)
// lies where its neighbours along the string say it cannot: farther than
// kRepairMisplacedSteps local steps, times the larger id distance, from
// the straight line between its nearest present neighbours within
// kRepairNeighbourReach ids (from the one neighbour when it has one; never
// when it has none). The local step is the median distance between
// consecutive present ids within kRepairNeighbourReach ids of it, the
// reading itself left out, and at least the step between its neighbours;
// with no such pair the overall median step counts.
inline constexpr double kRepairMisplacedSteps = 1.5;

// A doubtful reading that lies within kRepairBesideSteps overall median
// steps (between consecutive present ids) of a firm reading of its channel
// is that pixel's light read beside its spot, unless its run vouches for it:
// the consecutive ids around it, each within kRepairMisplacedSteps overall
// steps of the next, hold a firm reading. Where the pixels beyond the
// picture's edge are missing, a window that catches the edge of the last
// pixels' spots (in frames the motion field placed a spot away, say) reads
// codes of ids that lie beyond the edge, and nothing along the string
// stands behind them.
inline constexpr double kRepairBesideSteps = 0.75;

// Leaves out every doubtful reading that lies where its neighbours along
// the string say it cannot (see kRepairMisplacedSteps); pixels next to each
// other in id are next to each other on the prop, so a doubtful code read
// far from both is most likely another pixel's. Leaves out every doubtful
// reading beside another pixel's spot that its run does not vouch for (see
// kRepairBesideSteps): a wrong id is worse than a missing one. Readings with an
// id outside 1..n, a position that is not finite or an id seen earlier in the
// array are ignored. Writes the ids kept, ascending, to out and returns how
// many were written.
std::int32_t decode_leave_out_misplaced(const SpotReading* readings,
                                        std::int32_t count, std::int32_t n,
                                        std::int32_t* out,
                                        std::int32_t capacity);

// A reading whose margin is at most 1 / kRepairEchoShare of the margin
// read at the same spot in another colour slot's channels, and that agrees
// with that reading but in bits it reads weakly, is that slot's pixel seen
// through the camera's crosstalk, which passes a small share of one
// channel's light into the others.
inline constexpr std::int64_t kRepairEchoShare = 4;

// Keeps at most one reading of every spot: two readings of one camera
// channel (one colour slot) within `radius` pixels of each other read the
// same light, so at most one of them is the pixel there. Of two such, the
// one that lies where its neighbours say (see kRepairMisplacedSteps) goes
// before one that does not, then a firm reading before a doubtful one; a
// reading is left out when another on its spot goes before it. When neither
// goes first both are left out (a brighter or clearer reading of a mixed
// spot is no more likely the pixel there), or both stay when tiesStay is
// non-zero (positions refined after each was read at a peak of its own).
// Two pixels can show at one spot, though (a prop's far side seen through
// its near side): where their light adds up, only the bits their codes
// differ in are weak, so two readings are both kept when every bit weak in
// either of them is a bit their ids' Gray codes differ in. A third code
// read from two pixels' mixed light agrees with one of them in a bit the
// mix left weak. Of two readings of different channels within `radius`,
// one whose margin is known (above 0) and at most 1 / kRepairEchoShare of
// the other's, and that reads the other's id but in its weak bits, is the
// other pixel's light leaking into its channel and is left out. Readings
// with an id outside 1..n, a position that is not finite or an id seen
// earlier in the array are ignored. Writes the ids kept, ascending, to out
// and returns how many were written.
std::int32_t decode_separate_shared_spots(const SpotReading* readings,
                                          std::int32_t count, std::int32_t n,
                                          double radius, std::int32_t tiesStay,
                                          std::int32_t* out,
                                          std::int32_t capacity);

// Reads every id of 1..n without a point once more, ascending, at the
// position predicted by its nearest present ids within kRepairNeighbourReach:
// rounded linear interpolation between the nearest present id below and
// above; with ids on one side only, rounded extrapolation along the line
// through the nearest two there (the nearest one's own position is another
// pixel's spot); ids with no neighbour, with only one present id within
// reach, or predicted outside the width x height frame are skipped. The
// code is read with decode_led_code in camera channel
// channelOrder[(k - 1) mod 3] (channelOrder holds a permutation of 0, 1, 2);
// when passColourShifts is given (one per pass) and the schedule has 1 to 8
// passes, pass p is read in channelOrder[(shift_p + (k - 1)) mod 3]. A
// reading is accepted when its margin is at least max(minMargin / 4, 100)
// and either its parity checked it (kParityAgreed or kParityDisagreed) and
// it read k, or every firm bit equals that bit of k's Gray code (a firm bit:
// of contrast |pos - neg| at least minBitContrast and not weak,
// decode_bit_is_weak; the neighbours, not the light, settle a bit that
// another pixel's light in the window evens out) and the reading is no
// other slot's light (see kRepairEchoShare; the same spot read in the
// channels of the other two slots). For a duplicated id the first point
// counts. Writes the accepted readings (id k, the read position and
// channel, the margin and the bits it did not settle: those not firm) to
// out, ascending, and returns how many were written; 0 for n < 1.
std::int32_t decode_recover_missing(
    const RepairPoint* points, std::int32_t count, std::int32_t n,
    const std::int32_t channelOrder[3], const FramePlanes* frames,
    const PatternSchedule& schedule, const double* motion, std::int32_t cols,
    std::int32_t rows, const std::int32_t* passColourShifts, std::int32_t width,
    std::int32_t height, std::int32_t sampleRadius, std::int32_t minMargin,
    std::int32_t minBitContrast, RecoveryReading* out, std::int32_t capacity);

// Fills every id of 1..n without a measured point, ascending, from the
// nearest two measured ids on each side (no distance limit): Catmull-Rom
// with two on each side, a straight line between the nearest ones when only
// one side has two or when they lie farther apart than 3 * the median
// spacing of all points, extrapolation along the nearest two on one side,
// the one position when only one is known. Ids with no measured id at all
// are skipped. Positions are clamped to the width x height frame; a
// position that is not a number becomes 0, and the norms are 0 for a frame
// without pixels. For a duplicated id the first point counts. Writes the
// filled points to out and returns how many were written; 0 for n < 1.
std::int32_t decode_fill_missing(const MeasuredPoint* points,
                                 std::int32_t count, std::int32_t n,
                                 std::int32_t width, std::int32_t height,
                                 FilledPoint* out, std::int32_t capacity);

// Point at parameter u (0 gives p1, 1 gives p2) of the chordal Catmull-Rom
// segment from p1 to p2, with p0 and p3 as the outer control points.
SubpixelPoint decode_catmull_rom(SubpixelPoint p0, SubpixelPoint p1,
                                 SubpixelPoint p2, SubpixelPoint p3, double u);

// Upper median, over the points, of the distance from each point to the
// nearest point of another id (a point without one adds nothing). Returns
// -1.0 for fewer than 4 points or when no point has such a neighbour.
double decode_median_spacing(const MeasuredPoint* points, std::int32_t count);

// Upper median, over the candidates, of the distance from each candidate's
// position to the nearest candidate of another id. Returns 0.0 when no
// candidate has such a neighbour (no or one candidate).
double decode_median_neighbour_distance(const LedCandidate* candidates,
                                        std::int32_t count);

}  // namespace nsc

#endif  // NSC_DECODE_DECODE_REPAIR_H_
